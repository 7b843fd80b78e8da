/*
 * Parses a command's argument text once and hands out typed values, throwing a DecodeError at the
 * first problem. Each accessor fetches its value through member, checks the JSON type and builds
 * the reason with describe, so the wording stays uniform. Types are not converted into each other:
 * the number 5 is refused as text, and the string "5" as a u32.
 */
#include "commands/decode.hpp"

#include "commands/answer.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

namespace qv::commands {

using nlohmann::json;

struct ArgumentReader::Parsed {
    json value;
};

namespace {

// Fixed notation without an exponent: 1e3 gives "1000.0". The buffer has room for the longest
// doubles, which need over 300 characters.
std::string float_text(double v) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// How the offending value is named in a decode reason.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unknown value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Returns the reason the value is not a string, or nothing.
std::optional<std::string> string_reason(const json& v) {
    if (v.is_string()) return std::nullopt;
    return invalid_type(v, "a string");
}

}  // namespace

ArgumentReader::ArgumentReader(std::string command, std::string_view args_json)
    : command_(std::move(command)), parsed_(std::make_unique<Parsed>()) {
    // With exceptions off, malformed text yields a discarded value. That is not an object, so each
    // accessor then reports its key as missing.
    parsed_->value = json::parse(args_json.begin(), args_json.end(), nullptr, false);
}

// Defined here because deleting through the unique_ptr needs the complete Parsed type.
ArgumentReader::~ArgumentReader() = default;

namespace {

[[noreturn]] void fail(const std::string& command, std::string_view key, const std::string& reason) {
    throw DecodeError("invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason);
}

// The reference points into the parsed document and lives as long as the reader. A key present
// with null is returned, and the caller's type check refuses it.
const json& member(const json& args, const std::string& command, std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(std::string(key));
        if (it != args.end()) return *it;
    }
    fail(command, key, "command " + command + " missing required key " + std::string(key));
}

}  // namespace

std::string ArgumentReader::text(std::string_view key) const {
    const json& v = member(parsed_->value, command_, key);
    if (auto reason = string_reason(v)) fail(command_, key, *reason);
    return v.get<std::string>();
}

std::uint32_t ArgumentReader::u32(std::string_view key) const {
    const json& v = member(parsed_->value, command_, key);
    // The parser stores non-negative integers as unsigned, so 4294967295 passes here and
    // 4294967296 is an invalid value. A negative number such as -1 reaches the signed branch, and
    // 3.0 fails as a floating point type.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        fail(command_, key, "invalid value: " + describe(v) + ", expected u32");
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        fail(command_, key, "invalid value: " + describe(v) + ", expected u32");
    }
    fail(command_, key, invalid_type(v, "u32"));
}

std::vector<std::string> ArgumentReader::texts(std::string_view key) const {
    const json& v = member(parsed_->value, command_, key);
    if (!v.is_array()) fail(command_, key, invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        // One bad element refuses the whole list: ["a", 5] fails with "invalid type: integer `5`,
        // expected a string". An empty array gives an empty vector.
        if (auto reason = string_reason(element)) fail(command_, key, *reason);
        out.push_back(element.get<std::string>());
    }
    return out;
}

StringMap ArgumentReader::map(std::string_view key) const {
    const json& v = member(parsed_->value, command_, key);
    if (!v.is_object()) fail(command_, key, invalid_type(v, "a map"));
    StringMap out;
    // The reader's object is ordered by member name, so the first offending member in ascending
    // name order decides the reason.
    for (const auto& [name, value] : v.items()) {
        if (auto reason = string_reason(value)) fail(command_, key, *reason);
        // The names are already unique in the parsed object, so emplace drops nothing; an empty
        // object gives an empty map.
        out.emplace(name, value.get<std::string>());
    }
    return out;
}

}  // namespace qv::commands
