// The bodies behind make_host_bodies(), one free function per command body, grouped by file:
// silo_bodies.cpp, network_bodies.cpp, viewer_bodies.cpp, runtime_bodies.cpp, image_bodies.cpp,
// store_bodies.cpp.
#pragma once

#include "commands/answer.hpp"
#include "commands/bodies.hpp"

#include "adapter/records/input_rules.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qv::commands::host {

// The honest answer of a body whose subsystem is not part of this build.
Answer unsupported(const char* operation);

inline constexpr std::size_t kMaxCreateValues = 16;
inline constexpr std::string_view kTooManyValuesText = "Too many configuration values.";

inline constexpr std::string_view kSecretTooLongText = "A secret value is too long.";

// The create checks in their fixed order; the validated input, or the first failure's text.
std::variant<CreateSiloSpec, std::string> build_create_silo_spec(const CreateSiloArgs& args);

// Silo listings and life cycle.
Answer list_silos_body();
Answer list_images_body();
Answer create_silo_body(CreateSiloArgs args);
Answer start_silo_body(std::string id);
Answer stop_silo_body(std::string id);
Answer restart_silo_body(std::string id);
Answer recover_silo_body(std::string id);
Answer destroy_silo_body(std::string id);

// Network requests and secrets.
Answer list_network_requests_body();
Answer list_network_audit_body();
Answer decide_request_body(std::string request_id, Approval decision);
Answer deny_request_body(std::string request_id);
Answer clear_silo_requests_body(std::string id);
Answer replace_silo_secret_body(std::string id, std::string name, std::string value);
Answer clear_silo_secret_body(std::string id, std::string name);

// Viewer and terminal.
Answer open_viewer_body(std::string id);
Answer open_terminal_body(std::string id);
Answer terminal_ws_url_body(std::string id);

// Local runtime, setup and token; diagnostics.
Answer diagnostics_body();
Answer ensure_runtime_body();
Answer runtime_facts_body();
Answer setup_status_body();
Answer start_setup_uninstall_job();
Answer setup_fetch_token_body();
Answer refetch_operator_token_body();
Answer reveal_operator_token_body();
Answer save_operator_token_body(std::string token);
Answer read_red_team_status();
Answer start_red_team_run();

// Images.
Answer silo_images_status_body();
Answer silo_images_download_body(std::shared_ptr<AppHandle> app, std::vector<std::string> names);
Answer silo_images_download_latest_body(std::shared_ptr<AppHandle> app);

// Paired-runtime store.
Answer list_runtimes_body();
Answer add_remote_runtime_body(std::string address, std::string fingerprint, std::string code);
Answer remove_remote_runtime_body(std::string id);
Answer set_active_runtime_body(std::string target);
Answer pair_test_body(std::string id);

}  // namespace qv::commands::host
