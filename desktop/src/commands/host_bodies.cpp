#include "commands/bodies.hpp"

namespace qv::commands {

namespace {

Answer unsupported(const char* operation) {
    return Answer::error(std::string("operation ") + operation + " is not supported by the current backend");
}

class HostBodies final : public CommandBodies {
public:
    Answer diagnostics() override { return unsupported("diagnostics"); }
    Answer list_silos() override { return unsupported("list_silos"); }
    Answer list_images() override { return unsupported("list_images"); }
    Answer create_silo(CreateSiloArgs) override { return unsupported("create_silo"); }
    Answer start_silo(std::string) override { return unsupported("start_silo"); }
    Answer stop_silo(std::string) override { return unsupported("stop_silo"); }
    Answer restart_silo(std::string) override { return unsupported("restart_silo"); }
    Answer recover_silo(std::string) override { return unsupported("recover_silo"); }
    Answer destroy_silo(std::string) override { return unsupported("destroy_silo"); }
    Answer list_network_requests() override { return unsupported("list_network_requests"); }
    Answer list_network_audit() override { return unsupported("list_network_audit"); }
    Answer decide_request(std::string, Approval) override { return unsupported("decide_request"); }
    Answer deny_request(std::string) override { return unsupported("deny_request"); }
    Answer clear_silo_requests(std::string) override { return unsupported("clear_silo_requests"); }
    Answer replace_silo_secret(std::string, std::string, std::string) override { return unsupported("replace_silo_secret"); }
    Answer clear_silo_secret(std::string, std::string) override { return unsupported("clear_silo_secret"); }
    Answer open_viewer(std::string) override { return unsupported("open_viewer"); }
    Answer open_terminal(std::string) override { return unsupported("open_terminal"); }
    Answer terminal_ws_url(std::string) override { return unsupported("terminal_ws_url"); }
    Answer ensure_runtime() override { return unsupported("ensure_runtime"); }
    Answer runtime_facts() override { return unsupported("runtime_facts"); }
    Answer setup_status() override { return unsupported("setup_status"); }
    Answer setup_uninstall() override { return unsupported("setup_uninstall"); }
    Answer setup_fetch_token() override { return unsupported("setup_fetch_token"); }
    Answer refetch_operator_token() override { return unsupported("refetch_operator_token"); }
    Answer reveal_operator_token() override { return unsupported("reveal_operator_token"); }
    Answer save_operator_token(std::string) override { return unsupported("save_operator_token"); }
    Answer silo_images_status() override { return unsupported("silo_images_status"); }
    Answer silo_images_download(std::shared_ptr<AppHandle>, std::vector<std::string>) override {
        return unsupported("silo_images_download");
    }
    Answer silo_images_download_latest(std::shared_ptr<AppHandle>) override {
        return unsupported("silo_images_download_latest");
    }
    Answer red_team_status() override { return unsupported("red_team_status"); }
    Answer red_team_run() override { return unsupported("red_team_run"); }
    Answer list_runtimes() override { return unsupported("list_runtimes"); }
    Answer add_remote_runtime(std::string, std::string, std::string) override { return unsupported("add_remote_runtime"); }
    Answer remove_remote_runtime(std::string) override { return unsupported("remove_remote_runtime"); }
    Answer set_active_runtime(std::string) override { return unsupported("set_active_runtime"); }
    Answer pair_test(std::string) override { return unsupported("pair_test"); }
};

}  // namespace

std::shared_ptr<CommandBodies> make_host_bodies() { return std::make_shared<HostBodies>(); }

}  // namespace qv::commands
