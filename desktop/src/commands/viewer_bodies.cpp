// Bodies of the viewer and terminal commands: no URL is opened or returned before it has passed
// its exact loopback form.
#include "commands/active_runtime.hpp"
#include "commands/host_bodies.hpp"
#include "commands/urls.hpp"

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/win/facade.hpp"
#include "adapter/win/urls.hpp"

namespace qv::commands::host {

namespace {

Answer opened(const std::string& url) {
    if (auto failed = open_in_system_browser(url)) return Answer::error(*failed);
    return Answer::null();
}

}  // namespace

Answer open_viewer_body(std::string id) {
    // Local and forwarder viewers share one exact form.
    return on_active_runtime([&](const auto& runtime) -> Answer {
        auto url = runtime.viewer_url(id);
        if (!url) return error_of(url.error());
        if (auto refused = check_viewer_url(*url)) return Answer::error(*refused);
        return opened(*url);
    });
}

Answer open_terminal_body(std::string id) {
    return on_active_runtime(
        [&](const win::LocalFacade& local) -> Answer {
            auto url = local.terminal_url(id);
            if (!url) return error_of(url.error());
            if (auto ok = win::check_terminal_url(*url); !ok) return error_of(ok.error());
            return opened(*url);
        },
        [&](const remote::RemoteAdapter& remote) -> Answer {
            // A forwarder port is chosen by the system, so any port passes; the form must still be exact.
            auto url = remote.terminal_url(id);
            if (!url) return error_of(url.error());
            if (auto refused = check_forwarder_url(*url, ForwarderForm::Page)) return Answer::error(*refused);
            return opened(*url);
        });
}

Answer terminal_ws_url_body(std::string id) {
    return on_active_runtime(
        [&](const win::LocalFacade& local) -> Answer {
            auto url = local.terminal_ws_url(id);
            if (!url) return error_of(url.error());
            if (auto ok = win::check_terminal_ws_url(*url); !ok) return error_of(ok.error());
            return Answer::string(*url);
        },
        [&](const remote::RemoteAdapter& remote) -> Answer {
            auto url = remote.terminal_ws_url(id);
            if (!url) return error_of(url.error());
            if (auto refused = check_forwarder_url(*url, ForwarderForm::WebSocket)) return Answer::error(*refused);
            return Answer::string(*url);
        });
}

}  // namespace qv::commands::host
