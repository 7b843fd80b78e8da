/*
 * Reads and writes a StringMap as a JSON object, and builds the error texts that read_record
 * reports, each tied to its own place in the input.
 */
#include "adapter/records/json_record.hpp"

namespace qv {

bool JsonCodec<StringMap>::read(JsonReader& r, StringMap& v) {
    // Filled aside, so a failure halfway leaves `v` as it was.
    StringMap tmp;
    if (!r.begin_object()) return false;
    bool more = false;
    while (r.next_member(more) && more) {
        std::string key(r.key());
        std::string value;
        if (!r.read_string(value)) return false;
        tmp.insert_or_assign(std::move(key), std::move(value));
    }
    // The loop ends on a failure as well as before the '}', so failed() has to tell the two apart.
    if (r.failed() || !r.end_object()) return false;
    v = std::move(tmp);
    return true;
}

void JsonCodec<StringMap>::write(JsonWriter& w, const StringMap& v) {
    w.begin_object();
    for (const auto& [k, value] : v) {
        w.key(k);
        w.string(value);
    }
    w.end_object();
}

namespace detail {

bool fail_duplicate(JsonReader& r, std::string_view key) {
    std::string msg = "duplicate field `";
    msg += key;
    msg += '`';
    return r.fail_at(r.key_end(), std::move(msg));
}

bool fail_missing(JsonReader& r, std::string_view key) {
    std::string msg = "missing field `";
    msg += key;
    msg += '`';
    // read_record calls this once next_member has stopped before the '}', so that brace is the
    // place reported.
    return r.fail_at(r.next_offset(), std::move(msg));
}

bool fail_invalid_length(JsonReader& r, std::size_t index, std::string_view array_text) {
    std::string msg = "invalid length " + std::to_string(index) + ", expected ";
    msg += array_text;
    return r.fail_at(r.next_offset(), std::move(msg));
}

// One past the next non-blank byte, so the reported column counts that byte too.
bool fail_trailing_element(JsonReader& r) { return r.fail_at(r.next_offset() + 1, "trailing characters"); }

}  // namespace detail

}  // namespace qv
