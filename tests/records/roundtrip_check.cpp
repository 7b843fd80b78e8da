/*
 * Feeds one input to a row of record readers and then to the syntax check. The helper template
 * reads, writes, reads again and writes again for one type. Its calls share a flag that turns true
 * on the first acceptance and a text that holds the first violation, after which the later calls
 * return at once. The syntax check has to come last, because its answer is judged against that
 * flag.
 */
#include "roundtrip_check.hpp"

#include <vector>

#include "adapter/records/records.hpp"

namespace qv::testing {

namespace {

template <class T>
void check_one(std::string_view input, const char* name, bool& any_accepted, std::string& why) {
    if (!why.empty()) return;
    auto first = read_json_document<T>(input);
    if (!first) {
        // A refusal is a normal outcome as long as it carries a message.
        if (first.error().message.empty()) why = std::string(name) + ": empty error message";
        return;
    }
    any_accepted = true;
    const std::string written = to_json(*first);
    auto second = read_json_document<T>(written);
    if (!second) {
        why = std::string(name) + ": written form does not read: " + second.error().text() + " in " + written;
        return;
    }
    // Records are compared and not texts: a Silo given as an array is written as an object and
    // still has to compare equal.
    if (!(*second == *first)) why = std::string(name) + ": written form reads to another record: " + written;
    if (why.empty() && to_json(*second) != written) why = std::string(name) + ": writing is not stable";
}

}  // namespace

std::string check_records_roundtrip(std::string_view input) {
    std::string why;
    bool accepted = false;
    check_one<Silo>(input, "Silo", accepted, why);
    check_one<std::vector<Silo>>(input, "Silo list", accepted, why);
    check_one<NetworkRequest>(input, "NetworkRequest", accepted, why);
    check_one<std::vector<PendingRequest>>(input, "PendingRequest list", accepted, why);
    check_one<std::vector<AuditEvent>>(input, "AuditEvent list", accepted, why);
    check_one<std::vector<Image>>(input, "Image list", accepted, why);
    check_one<std::vector<BridgeImage>>(input, "BridgeImage list", accepted, why);
    check_one<RedTeamStatus>(input, "RedTeamStatus", accepted, why);
    check_one<PairResponse>(input, "PairResponse", accepted, why);
    check_one<ChannelError>(input, "ChannelError", accepted, why);
    check_one<FileShape>(input, "FileShape", accepted, why);
    check_one<ImageManifest>(input, "ImageManifest", accepted, why);
    check_one<ImageStatus>(input, "ImageStatus", accepted, why);
    check_one<ImageProgressEvent>(input, "ImageProgressEvent", accepted, why);
    check_one<StringMap>(input, "StringMap", accepted, why);
    if (!why.empty()) return why;

    ReadError err;
    const bool well_formed = json_well_formed(input, &err);
    // The rule runs one way: well-formed input that no reader accepts is no violation.
    if (accepted && !well_formed) return "a record reader accepted what the syntax check refuses: " + err.text();
    if (!well_formed && (err.line == 0 || err.message.empty())) return "syntax error without message or line";
    return {};
}

}  // namespace qv::testing
