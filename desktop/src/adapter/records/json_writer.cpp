/*
 * Appends JSON to out_ as the calls arrive, working out commas and line breaks from state kept
 * between them. nonempty_ holds one flag per open container, set once something is written in it,
 * and after_key_ marks a value that belongs to the key just written. Callers must pair each begin
 * with its end and call key() before each value in an object.
 */
#include "adapter/records/json_writer.hpp"

#include <charconv>

namespace qv {

namespace {

// 0: copied as is; otherwise the escape's second character ('u' for \u00xx).
constexpr char escape_for(unsigned char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        default: return c < 0x20 ? 'u' : 0;
    }
}

struct EscapeTable {
    char e[256];
    constexpr EscapeTable() : e{} {
        for (int i = 0; i < 256; ++i) e[i] = escape_for(static_cast<unsigned char>(i));
    }
};
constexpr EscapeTable kEscapes;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char e = kEscapes.e[c];
        // Bytes from 0x80 up also map to 0, so UTF-8 sequences pass through unchanged.
        if (e == 0) continue;
        // Flushes the plain bytes before the escape: for a"b this appends a, then \" follows, and
        // the append after the loop adds b.
        out.append(text.data() + run, i - run);
        run = i + 1;
        out += '\\';
        out += e;
        if (e == 'u') {
            out += "00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void JsonWriter::newline_at(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * indent_, ' ');
}

void JsonWriter::before_value() {
    // key() has already placed the comma and line break for this member.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!nonempty_.empty()) {
        if (nonempty_.back()) out_ += ',';
        nonempty_.back() = true;
        if (indent_ != 0) newline_at(nonempty_.size());
    }
}

void JsonWriter::close(char bracket) {
    if (!nonempty_.empty()) {
        // One level less than the contents, to line up with the opening line; an empty container
        // stays as [] or {}.
        if (indent_ != 0 && nonempty_.back()) newline_at(nonempty_.size() - 1);
        nonempty_.pop_back();
    }
    out_ += bracket;
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after before_value(), which must mark the parent's flag, not this one.
    nonempty_.push_back(false);
}
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    nonempty_.push_back(false);
}
void JsonWriter::end_array() { close(']'); }
void JsonWriter::key(std::string_view k) {
    before_value();
    append_json_string(out_, k);
    out_ += indent_ != 0 ? ": " : ":";
    after_key_ = true;
}
void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}
void JsonWriter::integer(std::int64_t v) {
    before_value();
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void JsonWriter::uinteger(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}
void JsonWriter::null() {
    before_value();
    out_ += "null";
}
void JsonWriter::raw(std::string_view json) {
    // Counts as one value for the separators, so `json` must hold exactly one; it is copied
    // without escaping or indenting.
    before_value();
    out_ += json;
}

}  // namespace qv
