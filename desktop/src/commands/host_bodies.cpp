/*
 * Connects the CommandBodies interface to the free functions in the host namespace, so the
 * dispatcher depends on the interface while each body can live in the source file of its
 * subsystem. Every override forwards its arguments and returns the function's Answer unchanged;
 * checks, runtime selection and error texts belong to those functions. A new command needs a
 * method on the interface, a forward here and a host function behind it.
 */
#include "commands/host_bodies.hpp"

namespace qv::commands {

namespace host {

// Builds an error Answer, never a success. With "pause" the text reads "operation pause is not
// supported by the current backend".
Answer unsupported(const char* operation) {
    return Answer::error(std::string("operation ") + operation + " is not supported by the current backend");
}

}  // namespace host

namespace {

// Has no data members, so calls from several threads share nothing through this object; any state
// they do share sits behind the host functions.
class HostBodies final : public CommandBodies {
public:
    Answer diagnostics() override { return host::diagnostics_body(); }
    Answer list_silos() override { return host::list_silos_body(); }
    Answer list_images() override { return host::list_images_body(); }
    Answer create_silo(CreateSiloArgs a) override { return host::create_silo_body(std::move(a)); }
    Answer start_silo(std::string id) override { return host::start_silo_body(std::move(id)); }
    Answer stop_silo(std::string id) override { return host::stop_silo_body(std::move(id)); }
    Answer restart_silo(std::string id) override { return host::restart_silo_body(std::move(id)); }
    Answer recover_silo(std::string id) override { return host::recover_silo_body(std::move(id)); }
    Answer destroy_silo(std::string id) override { return host::destroy_silo_body(std::move(id)); }
    Answer list_network_requests() override { return host::list_network_requests_body(); }
    Answer list_network_audit() override { return host::list_network_audit_body(); }
    // An AllowFor of 300 seconds reaches the runtime as the same 300. Kind::Deny would end in the
    // same policy decision as deny_request below.
    Answer decide_request(std::string r, Approval d) override { return host::decide_request_body(std::move(r), d); }
    Answer deny_request(std::string r) override { return host::deny_request_body(std::move(r)); }
    Answer clear_silo_requests(std::string id) override { return host::clear_silo_requests_body(std::move(id)); }
    // The body refuses a value above kMaxSecretValueBytes before it resolves the active runtime,
    // so an oversized secret gets that error even when no runtime could be reached.
    Answer replace_silo_secret(std::string id, std::string n, std::string v) override {
        return host::replace_silo_secret_body(std::move(id), std::move(n), std::move(v));
    }
    Answer clear_silo_secret(std::string id, std::string n) override {
        return host::clear_silo_secret_body(std::move(id), std::move(n));
    }
    Answer open_viewer(std::string id) override { return host::open_viewer_body(std::move(id)); }
    Answer open_terminal(std::string id) override { return host::open_terminal_body(std::move(id)); }
    Answer terminal_ws_url(std::string id) override { return host::terminal_ws_url_body(std::move(id)); }
    Answer ensure_runtime() override { return host::ensure_runtime_body(); }
    Answer runtime_facts() override { return host::runtime_facts_body(); }
    Answer setup_status() override { return host::setup_status_body(); }
    Answer setup_uninstall() override { return host::start_setup_uninstall_job(); }
    Answer setup_fetch_token() override { return host::setup_fetch_token_body(); }
    Answer refetch_operator_token() override { return host::refetch_operator_token_body(); }
    Answer reveal_operator_token() override { return host::reveal_operator_token_body(); }
    Answer save_operator_token(std::string t) override { return host::save_operator_token_body(std::move(t)); }
    Answer silo_images_status() override { return host::silo_images_status_body(); }
    // The image functions and start_red_team_run are defined in both image_bodies.cpp and
    // image_bodies_absent.cpp, so a build must link exactly one of them.
    Answer silo_images_download(std::shared_ptr<AppHandle> app, std::vector<std::string> names) override {
        return host::silo_images_download_body(std::move(app), std::move(names));
    }
    Answer silo_images_download_latest(std::shared_ptr<AppHandle> app) override {
        return host::silo_images_download_latest_body(std::move(app));
    }
    Answer red_team_status() override { return host::read_red_team_status(); }
    // A null answer means the bridge took the request; it says nothing about the result of the
    // run.
    Answer red_team_run() override { return host::start_red_team_run(); }
    Answer list_runtimes() override { return host::list_runtimes_body(); }
    Answer add_remote_runtime(std::string a, std::string f, std::string c) override {
        return host::add_remote_runtime_body(std::move(a), std::move(f), std::move(c));
    }
    Answer remove_remote_runtime(std::string id) override { return host::remove_remote_runtime_body(std::move(id)); }
    Answer set_active_runtime(std::string t) override { return host::set_active_runtime_body(std::move(t)); }
    Answer pair_test(std::string id) override { return host::pair_test_body(std::move(id)); }
};

}  // namespace

// Each call makes a new object, but without state one instance is as good as another.
std::shared_ptr<CommandBodies> make_host_bodies() { return std::make_shared<HostBodies>(); }

}  // namespace qv::commands
