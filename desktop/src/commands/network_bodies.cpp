// Bodies of the network request and secret commands.
#include "commands/host_bodies.hpp"

namespace qv::commands::host {

Answer list_network_requests_body() { return unsupported("list_network_requests"); }
Answer list_network_audit_body() { return unsupported("list_network_audit"); }
Answer decide_request_body(std::string, Approval) { return unsupported("decide_request"); }
Answer deny_request_body(std::string) { return unsupported("deny_request"); }
Answer clear_silo_requests_body(std::string) { return unsupported("clear_silo_requests"); }
Answer replace_silo_secret_body(std::string, std::string, std::string value) {
    // Refused before the runtime is even resolved.
    if (value.size() > kMaxSecretValueBytes) return Answer::error(std::string(kSecretTooLongText));
    return unsupported("replace_silo_secret");
}
Answer clear_silo_secret_body(std::string, std::string) { return unsupported("clear_silo_secret"); }

}  // namespace qv::commands::host
