// The property the fuzz target and the corpus replay check on any input: no reader crashes, a
// document that some record reader accepts is well-formed JSON, and whatever a reader accepts and
// writes back reads again to the same record.
#pragma once

#include <string>
#include <string_view>

namespace qv::testing {

// Empty result: the property holds; otherwise a description of the violation.
std::string check_records_roundtrip(std::string_view input);

}  // namespace qv::testing
