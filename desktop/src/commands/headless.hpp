// A window-less stand-in for the shell's responder and application handle, for the invoke harness,
// tests and benchmarks.
#pragma once

#include "commands/invocation.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::commands {

inline constexpr const char* kDroppedAnswerText = "the command was dropped without an answer";

struct Settlement {
    bool ok = false;
    std::string text;  // the JSON value when ok, the error text otherwise
};

// Keeps the first answer; a responder destroyed unanswered answers the dropped-answer error.
class HeadlessResponder : public Responder {
public:
    using Callback = std::function<void(const Settlement&)>;

    HeadlessResponder() = default;
    explicit HeadlessResponder(Callback on_settle) : on_settle_(std::move(on_settle)) {}
    ~HeadlessResponder() override;

    void ok(std::string value_json) override;
    void err(std::string error_text) override;

    // Number of answers offered (the first one counts; later ones are ignored but counted).
    int answers_offered() const;
    std::optional<Settlement> settlement() const;
    std::optional<Settlement> wait_for(std::chrono::milliseconds timeout) const;

private:
    void settle(bool ok, std::string text);

    Callback on_settle_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<Settlement> settled_;
    int offered_ = 0;
};

// Records every emitted event.
class HeadlessApp : public AppHandle {
public:
    struct Event {
        std::string event;
        std::string payload_json;
    };
    using Callback = std::function<void(const Event&)>;

    HeadlessApp() = default;
    explicit HeadlessApp(Callback on_event) : on_event_(std::move(on_event)) {}

    void emit(const std::string& event, const std::string& payload_json) override;
    std::vector<Event> events() const;

private:
    Callback on_event_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace qv::commands
