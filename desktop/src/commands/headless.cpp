/*
 * Funnels ok, err and destruction through settle, which stores the first answer under the lock,
 * then wakes waiters and runs the callback. Events are likewise recorded before their callback
 * runs.
 */
#include "commands/headless.hpp"

namespace qv::commands {

HeadlessResponder::~HeadlessResponder() {
    bool unanswered;
    {
        std::lock_guard lock(mutex_);
        unanswered = !settled_.has_value();
    }
    // Settling waits until the lock above is released, because settle takes the same non-recursive
    // mutex.
    if (unanswered) settle(false, kDroppedAnswerText);
}

void HeadlessResponder::ok(std::string value_json) { settle(true, std::move(value_json)); }

void HeadlessResponder::err(std::string error_text) { settle(false, std::move(error_text)); }

void HeadlessResponder::settle(bool ok, std::string text) {
    Settlement copy;
    {
        std::lock_guard lock(mutex_);
        ++offered_;
        if (settled_) return;
        settled_ = Settlement{ok, std::move(text)};
        copy = *settled_;
    }
    cv_.notify_all();
    // Runs outside the lock, so the callback may call settlement() without deadlock.
    if (on_settle_) on_settle_(copy);
}

int HeadlessResponder::answers_offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
}

std::optional<Settlement> HeadlessResponder::settlement() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

std::optional<Settlement> HeadlessResponder::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return settled_.has_value(); });
    // Empty after a time-out; an answer already present returns at once.
    return settled_;
}

void HeadlessApp::emit(const std::string& event, const std::string& payload_json) {
    Event e{event, payload_json};
    {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    if (on_event_) on_event_(e);
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace qv::commands
