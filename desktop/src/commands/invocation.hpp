// The shell-neutral doorway between a window shell and the command dispatcher.
// A shell turns each page message into an Invocation; the dispatcher answers through the responder,
// from any thread, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qv::commands {

// Native-to-page services the dispatcher may use; implemented by the shell (or a headless stand-in).
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits an event to every page listener of `event`; callable from any thread.
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

// One-shot answer channel. Implementations are thread-safe, honour only the first answer, and answer
// an error ("the command was dropped without an answer") if destroyed unanswered.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void ok(std::string value_json) = 0;
    virtual void err(std::string error_text) = 0;
};

struct Invocation {
    std::string name;                      // command name as the page sent it
    std::string args_json;                 // the page's argument object, well-formed JSON as it was sent
    std::shared_ptr<Responder> responder;  // never null
    std::shared_ptr<AppHandle> app;        // never null; never built from page input
};

// Called on the shell's event-loop thread for every application command.
using InvokeHandler = std::function<void(Invocation)>;

}  // namespace qv::commands
