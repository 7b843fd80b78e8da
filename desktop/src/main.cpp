// Quarnvale Desktop: the window shell with the console's command dispatcher as its only handler.
#include <memory>

#include "app/context.hpp"
#include "app/embedded.hpp"
#include "app/entry.hpp"
#include "platform/system/host.hpp"
#include "platform/webview/shell.hpp"

#ifdef QV_HAVE_COMMANDS
#include "commands/dispatcher.hpp"
#endif

namespace {

qv::commands::InvokeHandler command_handler() {
#ifdef QV_HAVE_COMMANDS
    return qv::commands::make_invoke_dispatcher();
#else
    // Built without the command interface: every application command fails visibly.
    return [](qv::commands::Invocation inv) {
        inv.responder->err("the command interface is not part of this build (command " + inv.name + ")");
    };
#endif
}

}  // namespace

int main() {
    qv::platform::restrict_library_search();
    // Many local connections to the loopback forwarder must not exhaust the descriptors; a
    // refusal leaves the limit as it was.
    qv::platform::raise_descriptor_limit();
    // The dispatcher is made once the window shows and its page has begun to load, beside the web
    // process's start: the page's first command can reach it only through the event loop, which
    // runs after that.
    auto dispatcher = std::make_shared<qv::commands::InvokeHandler>();
    qv::webview::ShellBuilder builder;
    builder.invoke_handler([dispatcher](qv::commands::Invocation inv) { (*dispatcher)(std::move(inv)); });

    qv::app::Entry entry;
    entry.build = [assets = qv::app::generated::web_asset_table()]() mutable {
        return qv::app::build_app_context(std::move(assets), qv::app::generated::default_window_icon());
    };
    entry.run = [&builder, dispatcher](qv::webview::AppContext context) {
        return builder.run(std::move(context), [dispatcher](qv::webview::RunEvent ev, qv::webview::ShellControl&) {
            if (ev == qv::webview::RunEvent::Ready && !*dispatcher) *dispatcher = command_handler();
        });
    };
    const int code = qv::app::run_entry(entry);
    // The window has closed: the process ends now, without joining job, keepalive or pool threads
    // that may still be running (their work is abandoned with the in-memory state).
    qv::platform::end_process(code);
}
