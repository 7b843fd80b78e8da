// Bodies of the viewer and terminal commands: no URL is opened or returned before it has passed
// its exact loopback form.
#include "commands/host_bodies.hpp"
#include "commands/urls.hpp"

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/win/facade.hpp"
#include "adapter/win/urls.hpp"

namespace qv::commands::host {

namespace {

Answer error_of(const ServiceError& e) { return Answer::error(service_error_text(e)); }

Answer opened(const std::string& url) {
    if (auto failed = open_in_system_browser(url)) return Answer::error(*failed);
    return Answer::null();
}

}  // namespace

Answer open_viewer_body(std::string id) {
    auto target = jobs::resolve_active_runtime_text();
    if (!target) return Answer::error(target.error());
    auto* local = std::get_if<win::LocalFacade>(&*target);
    if (!local) return remote_unsupported();
    auto url = local->viewer_url(id);
    if (!url) return error_of(url.error());
    if (auto refused = check_viewer_url(*url)) return Answer::error(*refused);
    return opened(*url);
}

Answer open_terminal_body(std::string id) {
    auto target = jobs::resolve_active_runtime_text();
    if (!target) return Answer::error(target.error());
    if (auto* remote = std::get_if<remote::RemoteAdapter>(&*target)) {
        // A forwarder port is chosen by the system, so any port passes; the form must still be exact.
        auto url = remote->terminal_url(id);
        if (!url) return error_of(url.error());
        if (auto refused = check_forwarder_url(*url, ForwarderForm::Page)) return Answer::error(*refused);
        return opened(*url);
    }
    auto url = std::get<win::LocalFacade>(*target).terminal_url(id);
    if (!url) return error_of(url.error());
    if (auto ok = win::check_terminal_url(*url); !ok) return error_of(ok.error());
    return opened(*url);
}

Answer terminal_ws_url_body(std::string id) {
    auto target = jobs::resolve_active_runtime_text();
    if (!target) return Answer::error(target.error());
    auto* local = std::get_if<win::LocalFacade>(&*target);
    if (!local) return remote_unsupported();
    auto url = local->terminal_ws_url(id);
    if (!url) return error_of(url.error());
    if (auto ok = win::check_terminal_ws_url(*url); !ok) return error_of(ok.error());
    return Answer::string(*url);
}

}  // namespace qv::commands::host
