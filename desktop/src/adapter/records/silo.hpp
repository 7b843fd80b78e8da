// Silo: one silo as its runtime reports it. Read from bridge/gateway answers, written as list_silos'
// answer; unknown keys are dropped on reading.
//
//   auto silo = qv::read_json_document<qv::Silo>(text);               // one silo document
//   auto list = qv::read_json_document<std::vector<qv::Silo>>(text);  // a JSON array of silos
//   std::string json = qv::to_json(silos);                            // all sixteen keys per silo
//   qv::json_read(reader, silo);                                      // inside a larger reader
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/records/json_record.hpp"
#include "adapter/records/string_map.hpp"

namespace qv {

struct Silo {
    std::string id;             // required
    std::string status;         // required; "running" when it runs
    std::string egress_policy;  // required
    std::string image_id;       // required
    StringMap variables;
    std::vector<std::string> secret_names;
    std::string profile_dir;
    std::string config_dir;
    std::string work_dir;
    std::uint16_t viewer_port = 0;    // 0: none assigned
    std::uint16_t terminal_port = 0;  // 0: none assigned
    std::string container;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> agent_status;
    std::optional<std::int64_t> agent_status_at;

    friend bool operator==(const Silo&, const Silo&) = default;
};

QV_DECLARE_JSON_CODEC(Silo);

}  // namespace qv
