// The desktop program as it starts for real (same context, shell and dispatcher), with the handler
// wrapped to report the moment the console's first "diagnostics" command arrives: one line on stdout,
// "first-command <CLOCK_MONOTONIC ns>".
#include <time.h>

#include <cstdio>

#include "app/context.hpp"
#include "app/embedded.hpp"
#include "app/entry.hpp"
#include "platform/webview/shell.hpp"

#ifdef QV_HAVE_COMMANDS
#include "commands/dispatcher.hpp"
#endif

int main() {
#ifdef QV_HAVE_COMMANDS
    qv::commands::InvokeHandler inner = qv::commands::make_invoke_dispatcher();
#else
    qv::commands::InvokeHandler inner = [](qv::commands::Invocation inv) { inv.responder->err("no commands"); };
#endif
    bool reported = false;
    qv::webview::ShellBuilder builder;
    builder.invoke_handler([&](qv::commands::Invocation inv) {
        if (!reported && inv.name == "diagnostics") {
            reported = true;
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            std::printf("first-command %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
            std::fflush(stdout);
        }
        inner(std::move(inv));
    });
    qv::app::Entry entry;
    entry.build = [assets = qv::app::generated::web_asset_table()]() mutable {
        return qv::app::build_app_context(std::move(assets), qv::app::generated::default_window_icon());
    };
    entry.run = [&builder](qv::webview::AppContext context) {
        return builder.run(std::move(context), [](qv::webview::RunEvent ev, qv::webview::ShellControl&) {
            if (ev != qv::webview::RunEvent::Ready && ev != qv::webview::RunEvent::PageLoaded) return;
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            std::fprintf(stderr, "%s %lld\n", ev == qv::webview::RunEvent::Ready ? "window-ready" : "page-loaded",
                         static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
        });
    };
    return qv::app::run_entry(entry);
}
