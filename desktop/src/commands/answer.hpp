// What a command body hands back: a JSON value on success, one error text otherwise.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qv::commands {

struct Answer {
    bool ok = true;
    std::string text;  // compact JSON when ok, the page-visible error text otherwise

    static Answer json(std::string value_json) { return {true, std::move(value_json)}; }
    static Answer null() { return {true, "null"}; }
    static Answer string(std::string_view value);  // a JSON string holding `value`
    static Answer error(std::string error_text) { return {false, std::move(error_text)}; }

    bool operator==(const Answer&) const = default;
};

// Writes `text` as a JSON string; invalid UTF-8 is replaced rather than refused.
std::string json_string(std::string_view text);

// Double-quoted with quotes, backslashes and control characters escaped (\", \\, \n, \r, \t, \0,
// \u{hex}); the form used inside decode and task-failure texts.
std::string debug_quote(std::string_view text);

}  // namespace qv::commands
