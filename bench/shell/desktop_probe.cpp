// The desktop program as it starts for real (same context, shell and dispatcher), with the handler
// wrapped to report the moment the console's first "diagnostics" command arrives. Moments go to stdout
// as "<name> <CLOCK_MONOTONIC ns>": "main" (the program's own code begins), "context-built",
// "window-ready" (the shell's loop is about to run), "page-loaded" (the start page has finished
// loading) and last "first-command".
#include <time.h>

#include <cstdio>

#include "app/context.hpp"
#include "app/embedded.hpp"
#include "app/entry.hpp"
#include "platform/webview/shell.hpp"

#ifdef QV_HAVE_COMMANDS
#include "commands/dispatcher.hpp"
#endif

namespace {

void report(const char* moment) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("%s %lld\n", moment, static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
}

}  // namespace

int main() {
    report("main");
    // As the program does: the dispatcher is made when the window is ready.
    qv::commands::InvokeHandler inner;
    bool reported = false;
    qv::webview::ShellBuilder builder;
    builder.invoke_handler([&](qv::commands::Invocation inv) {
        if (!reported && inv.name == "diagnostics") {
            reported = true;
            report("first-command");
        }
        inner(std::move(inv));
    });
    qv::app::Entry entry;
    entry.build = [assets = qv::app::generated::web_asset_table()]() mutable {
        auto context = qv::app::build_app_context(std::move(assets), qv::app::generated::default_window_icon());
        report("context-built");
        return context;
    };
    entry.run = [&builder, &reported, &inner](qv::webview::AppContext context) {
        return builder.run(std::move(context), [&reported, &inner](qv::webview::RunEvent ev, qv::webview::ShellControl&) {
            if (ev == qv::webview::RunEvent::Ready) {
                report("window-ready");
#ifdef QV_HAVE_COMMANDS
                inner = qv::commands::make_invoke_dispatcher();
#else
                inner = [](qv::commands::Invocation inv) { inv.responder->err("no commands"); };
#endif
            }
            if (ev == qv::webview::RunEvent::PageLoaded && !reported) report("page-loaded");
        });
    };
    return qv::app::run_entry(entry);
}
