// The one application command handler of the window shell: matches the 38 console commands by their
// exact names, runs 32 of them as futures on the async run time and 6 in place on the caller's thread.
#pragma once

#include "commands/async_runtime.hpp"
#include "commands/bodies.hpp"
#include "commands/invocation.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace qv::commands {

enum class CommandKind { Async, Sync };

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
};

// The catalogue, in its fixed order.
const std::vector<CommandInfo>& command_catalogue();

// Handles one invocation: true when the name is one of the 38 (the responder is then answered, now
// or later, exactly once); false, with nothing answered, for any other name.
bool invoke_dispatcher(Invocation invocation, const std::shared_ptr<CommandBodies>& bodies,
                       const std::shared_ptr<AsyncRuntime>& runtime);

// Text the shell answers for a name the dispatcher does not handle.
std::string command_not_found_text(std::string_view name);

// The handler for the shell: the host's bodies on the shared run time. Unknown names are answered
// "Command <name> not found".
InvokeHandler make_invoke_dispatcher();
InvokeHandler make_invoke_dispatcher(std::shared_ptr<CommandBodies> bodies, std::shared_ptr<AsyncRuntime> runtime);

}  // namespace qv::commands
