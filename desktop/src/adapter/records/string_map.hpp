// StringMap: the map from text to text used by records (variables, secrets, details).
// Ordered by key (ascending bytes), so every writer's output is deterministic.
#pragma once

#include <map>
#include <string>

namespace qv {

using StringMap = std::map<std::string, std::string, std::less<>>;

}  // namespace qv
