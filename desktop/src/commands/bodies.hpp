// The command bodies behind the dispatcher, one per command, each taking its decoded arguments by
// value and returning its answer. The real set talks to the runtimes; tests plug in their own.
#pragma once

#include "commands/answer.hpp"
#include "commands/decode.hpp"
#include "commands/invocation.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::commands {

// Sets the contract between decoded command arguments and the code that carries the commands out.
// Approval and CreateSiloArgs group values that belong together, and CommandBodies takes them, or
// plain strings, and reports through Answer. Success and expected failure both travel in that
// return value; an exception that escapes a body run through run_guarded becomes a TaskFailure
// instead.
struct Approval {
    enum class Kind { AllowOnce, AllowFor, AllowPermanent, Deny };
    // A default-constructed Approval means AllowOnce, so a refusal has to be set explicitly.
    Kind kind = Kind::AllowOnce;
    std::uint32_t seconds = 0;  // only for AllowFor

    // Compares seconds for every kind, so leave it at 0 unless the kind is AllowFor, or two equal
    // decisions will differ.
    bool operator==(const Approval&) const = default;
};

// The field types match what ArgumentReader's text, map and texts return. The maps hold each name
// once, in sorted order, while the destinations keep the order given; nothing here checks for
// empty values.
struct CreateSiloArgs {
    std::string id;
    std::string egress_policy;
    std::string image_id;
    StringMap variables;
    StringMap secrets;
    std::vector<std::string> allowed_destinations;
};

class CommandBodies {
public:
    virtual ~CommandBodies() = default;

    virtual Answer diagnostics() = 0;
    virtual Answer list_silos() = 0;
    virtual Answer list_images() = 0;
    virtual Answer create_silo(CreateSiloArgs args) = 0;
    virtual Answer start_silo(std::string id) = 0;
    virtual Answer stop_silo(std::string id) = 0;
    virtual Answer restart_silo(std::string id) = 0;
    virtual Answer recover_silo(std::string id) = 0;
    virtual Answer destroy_silo(std::string id) = 0;
    virtual Answer list_network_requests() = 0;
    virtual Answer list_network_audit() = 0;
    // Approval has a Deny kind too, so a refusal can arrive here as well as through deny_request.
    virtual Answer decide_request(std::string request_id, Approval decision) = 0;
    virtual Answer deny_request(std::string request_id) = 0;
    virtual Answer clear_silo_requests(std::string id) = 0;
    virtual Answer replace_silo_secret(std::string id, std::string name, std::string value) = 0;
    virtual Answer clear_silo_secret(std::string id, std::string name) = 0;
    virtual Answer open_viewer(std::string id) = 0;
    virtual Answer open_terminal(std::string id) = 0;
    virtual Answer terminal_ws_url(std::string id) = 0;
    virtual Answer ensure_runtime() = 0;
    virtual Answer runtime_facts() = 0;
    virtual Answer setup_status() = 0;
    virtual Answer setup_uninstall() = 0;
    virtual Answer setup_fetch_token() = 0;
    virtual Answer refetch_operator_token() = 0;
    virtual Answer reveal_operator_token() = 0;
    virtual Answer save_operator_token(std::string token) = 0;
    virtual Answer silo_images_status() = 0;
    // Taking the handle as a shared_ptr keeps it alive for as long as the body runs.
    virtual Answer silo_images_download(std::shared_ptr<AppHandle> app, std::vector<std::string> names) = 0;
    virtual Answer silo_images_download_latest(std::shared_ptr<AppHandle> app) = 0;
    virtual Answer red_team_status() = 0;
    virtual Answer red_team_run() = 0;
    virtual Answer list_runtimes() = 0;
    virtual Answer add_remote_runtime(std::string address, std::string fingerprint, std::string code) = 0;
    virtual Answer remove_remote_runtime(std::string id) = 0;
    virtual Answer set_active_runtime(std::string target) = 0;
    virtual Answer pair_test(std::string id) = 0;
};

// The bodies that act on this host's runtimes, stores and files.
std::shared_ptr<CommandBodies> make_host_bodies();

}  // namespace qv::commands
