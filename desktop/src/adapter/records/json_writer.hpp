// JsonWriter: the compact writer (no white space between tokens) that appends to a caller's string.
// Commas are placed automatically; keys and values are written in the order they are called.
//
//   std::string out;
//   qv::JsonWriter w(out);
//   w.begin_object(); w.key("ok"); w.boolean(true); w.key("n"); w.uinteger(3); w.end_object();
//   // out == R"({"ok":true,"n":3})"
//
// Strings escape '"' and '\', \b \t \n \f \r, other bytes below 0x20 as \u00xx (lowercase hex);
// everything else, '/' and non-ASCII included, is copied as it is.
//
// The indented form (JsonWriter(out, 2)) puts every member and element on its own line, indented one
// level deeper than its container, writes ": " after a key, and closes a container on a line of its
// own at the container's indentation; an empty container stays "{}" or "[]". No newline ends it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Appends `text` as a JSON string (with quotes).
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) noexcept : out_(out) {}
    // `indent` spaces per level; 0 is the compact form.
    JsonWriter(std::string& out, unsigned indent) noexcept : out_(out), indent_(indent) {}

    std::string& out() noexcept { return out_; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void integer(std::int64_t v);
    void uinteger(std::uint64_t v);
    void boolean(bool v);
    void null();
    // Appends an already-written JSON value (for values that another writer produced).
    void raw(std::string_view json);

private:
    void before_value();
    void close(char bracket);
    void newline_at(std::size_t depth);

    std::string& out_;
    // One entry per open container: true once it holds a member/element.
    std::vector<bool> nonempty_;
    bool after_key_ = false;
    unsigned indent_ = 0;
};

}  // namespace qv
