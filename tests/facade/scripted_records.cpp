// The records the scripted services answer with, in the services' JSON forms.
#include <nlohmann/json.hpp>

#include "scripted_services.hpp"

namespace qv::test {

// The keys come out in alphabetical order, not as listed here, because nlohmann's default object
// is a sorted map; compare parsed values rather than this text.
std::string silo_json(const std::string& id, const std::string& status, int viewer_port, int terminal_port,
                      const std::string& egress) {
    return nlohmann::json{{"id", id},
                          {"status", status},
                          {"egress_policy", egress},
                          {"image_id", "demo-agent"},
                          {"viewer_port", viewer_port},
                          {"terminal_port", terminal_port}}
        .dump();
}

// The silo text is pasted in as it stands, so it must already be valid JSON, such as the result of
// silo_json().
std::string workspace_answer(const std::string& silo) { return R"({"ok":true,"workspace":)" + silo + "}"; }

std::string workspaces_answer(const std::vector<std::string>& silos) {
    std::string out = R"({"ok":true,"workspaces":[)";
    // The comma goes before every record but the first, so two records give [a,b] and an empty
    // list gives [].
    for (std::size_t i = 0; i < silos.size(); ++i) out += (i ? "," : "") + silos[i];
    return out + "]}";
}

// Gives one object; set_pending() needs an array, so wrap it in brackets first.
std::string pending_json(const std::string& request_id, const std::string& silo) {
    return nlohmann::json{{"request_id", request_id},
                          {"request",
                           {{"workspace_id", silo}, {"destination", "example.org"}, {"port", 443}, {"protocol", "tcp"}}},
                          {"status", "pending"},
                          {"created_at", "2026-01-01T00:00:00Z"}}
        .dump();
}

}  // namespace qv::test
