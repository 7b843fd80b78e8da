/*
 * Pulls typed values out of JSON text in one forward pass, without building a tree. The caller
 * steers: begin_object or begin_array, then next_member or next_element until more is false, with
 * one value read or skipped per round, then the matching end call. All methods share the cursor
 * pos_, and the first failure is stored with its line and column and makes later reads return
 * false. Strings are checked as UTF-8 while they are scanned, and skip_value walks a whole value
 * with the same grammar but converts nothing.
 */
#include "adapter/records/json_reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace qv {

namespace {

// Also reported when a literal or a number is cut short by the end of the input, as in "tru" or
// "-".
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

// JSON allows just these four bytes as white space, so std::isspace, which takes more and depends
// on the locale, would be too wide.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one code point as one to four UTF-8 bytes. U+20AC takes the three-byte branch: 0xE0 | 2,
// 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC. The caller must not pass a surrogate;
// parse_string_rest joins pairs and refuses lone halves beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string format_float(double f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, r.ptr);
    // to_chars gives the shortest form, which for 2.0 is "2"; the suffix makes it "2.0" so that
    // the message cannot be taken for an integer. An 'e' marks exponent form and an 'n' covers inf
    // and nan, which stay as they are.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string describe_number(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case JsonNumber::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case JsonNumber::Kind::Float: break;
    }
    return "floating point `" + format_float(n.f) + "`";
}

// A string shown inside an error: double-quoted with backslash escapes.
std::string quote_for_error(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string ReadError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonReader::fail_at(std::size_t place, std::string message) {
    // A later failure is usually a consequence of the first, so it must not replace the stored
    // message.
    if (failed_) return false;
    failed_ = true;
    if (place > in_.size()) place = in_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < place; ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error_.message = std::move(message);
    error_.line = line;
    error_.column = place - line_start;
    return false;
}

// Uses pos_ without adding 1, so the column is that of the last byte consumed, or 0 when nothing
// on the line has been.
bool JsonReader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

// Called before every token; compact JSON has no white space, so the first test usually decides.
[[gnu::always_inline]] inline bool JsonReader::skip_ws() noexcept {
    const std::size_t n = in_.size();
    while (pos_ < n && is_ws(in_[pos_])) ++pos_;
    // True guarantees that in_[pos_] can be read; callers index the input right after this test
    // without another bounds check.
    return pos_ < n;
}

// Moves past white space and gives the offset of the next token, or the input size when none is
// left. It reports no error.
std::size_t JsonReader::next_offset() {
    skip_ws();
    return pos_;
}

// Judges the next value by its first byte alone and consumes nothing but white space. A kind of
// Boolean or Null therefore does not mean that the word is spelled correctly; parse_literal finds
// that out.
bool JsonReader::peek_kind(JsonKind& kind) {
    if (failed_) return false;
    if (!skip_ws()) return fail(std::string(kEofValue));
    switch (in_[pos_]) {
        case 'n': kind = JsonKind::Null; return true;
        case 't':
        case 'f': kind = JsonKind::Boolean; return true;
        case '"': kind = JsonKind::String; return true;
        case '[': kind = JsonKind::Array; return true;
        case '{': kind = JsonKind::Object; return true;
        default:
            if (in_[pos_] == '-' || is_digit(in_[pos_])) {
                kind = JsonKind::Number;
                return true;
            }
            return fail_at(pos_ + 1, "expected value");
    }
}

// Matches the rest of true, false or null and moves pos_ only on success. "nul" fails as end of
// input, "nulx" at its fourth byte. What follows the word is not looked at: in "nullx" the x is
// left for the next call to refuse.
bool JsonReader::parse_literal(std::string_view word) {
    // in_[pos_] == word[0] already.
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (pos_ + i >= in_.size()) return fail_at(in_.size(), std::string(kEofValue));
        if (in_[pos_ + i] != word[i]) return fail_at(pos_ + i + 1, "expected ident");
    }
    pos_ += word.size();
    return true;
}

namespace {

// The end of the run of plain ASCII that starts at `i`: the first quote, backslash, control
// character or byte of a multi-byte sequence, or `n`. Eight bytes at a time, then byte by byte.
[[gnu::always_inline]] inline std::size_t plain_run_end(const char* d, std::size_t i, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    while (i + 8 <= n) {
        std::uint64_t w;
        // memcpy because d + i need not be aligned for a 64-bit load.
        std::memcpy(&w, d + i, 8);
        // XOR turns each byte equal to the quote into zero, and likewise for the backslash below.
        // Subtracting 1 from a zero byte sets its top bit, and the ~ term drops bytes whose top
        // bit was set before. The same trick with 0x20 finds control characters, and w itself
        // marks bytes from 0x80 up.
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        // The lowest marked byte is the first one that stops the run (a borrow can only mark
        // bytes above a true stop).
        const std::uint64_t stop =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
        if (stop != 0) {
            // On little-endian machines the first byte in memory is the lowest in w. A mark in bit
            // 23 gives 23 / 8 = 2, so the third byte stops the run. On other machines i stays put
            // and the byte loop below searches these eight bytes.
            if constexpr (std::endian::native == std::endian::little)
                i += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
            break;
        }
        i += 8;
    }
    // Handles the last bytes when fewer than eight remain, and must test for the same four stops
    // as the word loop.
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
    }
    return i;
}

}  // namespace

// Reads the string at pos_ (which holds the opening quote). With `decode` false the string is only
// validated. Without escapes `out` views the input; with escapes it views `scratch`. Most strings
// are plain ASCII and end at the first stop of the run; the rest go the long way.
[[gnu::always_inline]] inline bool JsonReader::parse_string_raw(std::string& scratch, std::string_view& out,
                                                                bool decode) {
    const std::size_t start = pos_ + 1;
    const std::size_t i = plain_run_end(in_.data(), start, in_.size());
    if (i < in_.size() && in_[i] == '"') {
        // The view points into the input and costs no copy; it stays valid as long as the input
        // text does.
        out = in_.substr(start, i - start);
        pos_ = i + 1;
        return true;
    }
    // Passing i on avoids scanning the plain start again. It also covers a missing closing quote,
    // where i equals the input size.
    return parse_string_rest(scratch, out, decode, i);
}

// The string at pos_ from `i` on, where its plain start ends.
bool JsonReader::parse_string_rest(std::string& scratch, std::string_view& out, bool decode, std::size_t i) {
    const std::size_t n = in_.size();
    const char* d = in_.data();
    const std::size_t start = pos_ + 1;
    std::size_t run = start;  // first byte not yet copied into scratch
    bool escaped = false;
    while (true) {
        // Each round jumps to the next byte that needs a decision. Every branch below either
        // returns or moves i past what it handled, so the loop makes progress.
        i = plain_run_end(d, i, n);
        if (i >= n) return fail_at(n, std::string(kEofString));
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (c == '"') {
            if (!escaped) {
                out = in_.substr(start, i - start);
            } else {
                // The text since the last escape is still only in the input, so it has to be
                // flushed before scratch is handed out.
                if (decode) scratch.append(d + run, i - run);
                out = scratch;
            }
            pos_ = i + 1;
            return true;
        }
        if (c < 0x20) return fail_at(i + 1, std::string(kControl));
        if (c >= 0x80) {
            // Validate one UTF-8 sequence.
            std::size_t len = 0;
            // lo and hi bound the second byte only. They shut out overlong forms (E0 needs A0 or
            // more, F0 needs 90 or more), surrogates (ED stops at 9F) and values above U+10FFFF
            // (F4 stops at 8F). Later bytes use the full 80 to BF.
            unsigned char lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) len = 2;
            else if (c == 0xE0) { len = 3; lo = 0xA0; }
            else if (c >= 0xE1 && c <= 0xEC) len = 3;
            else if (c == 0xED) { len = 3; hi = 0x9F; }
            else if (c >= 0xEE && c <= 0xEF) len = 3;
            else if (c == 0xF0) { len = 4; lo = 0x90; }
            else if (c >= 0xF1 && c <= 0xF3) len = 4;
            else if (c == 0xF4) { len = 4; hi = 0x8F; }
            else return fail_at(i + 1, "invalid unicode code point");
            for (std::size_t k = 1; k < len; ++k) {
                if (i + k >= n) return fail_at(n, std::string(kEofString));
                const unsigned char b = static_cast<unsigned char>(d[i + k]);
                const unsigned char blo = k == 1 ? lo : 0x80;
                const unsigned char bhi = k == 1 ? hi : 0xBF;
                if (b < blo || b > bhi) return fail_at(i + k + 1, "invalid unicode code point");
            }
            // run is left alone: the sequence is valid and gets copied along with its neighbours
            // at the next flush.
            i += len;
            continue;
        }
        // Backslash escape.
        if (!escaped) {
            escaped = true;
            // Cleared at the first escape and not at the start, because a string without escapes
            // never touches scratch. Without this, text of an earlier string would come first.
            if (decode) scratch.clear();
        }
        if (decode) scratch.append(d + run, i - run);
        if (i + 1 >= n) return fail_at(n, std::string(kEofString));
        const char e = d[i + 1];
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return fail_at(i + 2, "invalid escape");
        }
        if (simple) {
            if (decode) scratch += simple;
            i += 2;
            run = i;
            continue;
        }
        // Reads exactly four hex digits from absolute offset at. It records the failure itself, so
        // the caller only has to return false.
        auto hex4 = [&](std::size_t at, std::uint32_t& cp) -> bool {
            cp = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                if (at + k >= n) return fail_at(n, std::string(kEofString));
                const int h = hex_value(d[at + k]);
                if (h < 0) return fail_at(at + k + 1, "invalid escape");
                cp = cp * 16 + static_cast<std::uint32_t>(h);
            }
            return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(i + 2, cp)) return false;
        // Six bytes are the backslash, the u and four digits; from here on i is the offset just
        // behind the escape.
        i += 6;
        // A low half is acceptable only as the second part of a pair, which the next block reads,
        // so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i >= n) return fail_at(n, std::string(kEofString));
            if (d[i] != '\\') return fail_at(i + 1, "unexpected end of hex escape");
            if (i + 1 >= n) return fail_at(n, std::string(kEofString));
            if (d[i + 1] != 'u') return fail_at(i + 2, "unexpected end of hex escape");
            std::uint32_t low = 0;
            if (!hex4(i + 2, low)) return false;
            i += 6;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(i, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decode) append_utf8(scratch, cp);
        run = i;
    }
}

// Validates without decoding, so value_scratch_ is left untouched and the view in ignored must not
// be used.
bool JsonReader::skip_string() {
    std::string_view ignored;
    return parse_string_raw(value_scratch_, ignored, false);
}

// Scans (and, with `out`, converts) the number at pos_.
bool JsonReader::parse_number_raw(JsonNumber& out) {
    const std::size_t n = in_.size();
    const char* d = in_.data();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    const bool neg = d[i] == '-';
    if (neg) {
        ++i;
        if (i >= n) return fail_at(n, std::string(kEofValue));
        if (!is_digit(d[i])) return fail_at(i + 1, "invalid number");
    }
    std::uint64_t mag = 0;
    bool overflow = false;
    const std::size_t int_start = i;
    if (d[i] == '0') {
        ++i;
        // A zero has to be the whole integer part: "0" and "0.5" pass, "01" fails at the 1.
        if (i < n && is_digit(d[i])) return fail_at(i + 1, "invalid number");
    } else {
        while (i < n && is_digit(d[i])) {
            const std::uint64_t digit = static_cast<std::uint64_t>(d[i] - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. With mag
            // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a 6
            // sets overflow. The flag stays set, and mag is not used after that.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            else mag = mag * 10 + digit;
            ++i;
        }
    }
    const std::size_t int_digits = i - int_start;
    bool is_float = false;
    if (i < n && d[i] == '.') {
        is_float = true;
        ++i;
        if (i >= n) return fail_at(n, std::string(kEofValue));
        if (!is_digit(d[i])) return fail_at(i + 1, "invalid number");
        while (i < n && is_digit(d[i])) ++i;
    }
    long long exp10 = 0;
    if (i < n && (d[i] == 'e' || d[i] == 'E')) {
        is_float = true;
        ++i;
        bool eneg = false;
        if (i < n && (d[i] == '+' || d[i] == '-')) {
            eneg = d[i] == '-';
            ++i;
        }
        if (i >= n) return fail_at(n, std::string(kEofValue));
        if (!is_digit(d[i])) return fail_at(i + 1, "invalid number");
        while (i < n && is_digit(d[i])) {
            // Growth stops once the value reaches 100000, so a very long exponent cannot overflow;
            // it ends at 999999 at most. The remaining digits are still consumed. Only the range
            // decision further down uses exp10, as from_chars reads the exponent from the text.
            if (exp10 < 100000) exp10 = exp10 * 10 + (d[i] - '0');
            ++i;
        }
        if (eneg) exp10 = -exp10;
    }
    pos_ = i;
    if (!is_float && !overflow) {
        if (!neg) {
            out.kind = JsonNumber::Kind::Unsigned;
            out.u = mag;
            return true;
        }
        if (mag == 0) {  // -0 is the integer 0
            out.kind = JsonNumber::Kind::Unsigned;
            out.u = 0;
            return true;
        }
        // Negative integers reach one further than positive ones, to 2^63. That magnitude does not
        // fit in int64_t before negation, so the minimum is assigned directly. Anything larger
        // falls through to floating point.
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            out.kind = JsonNumber::Kind::Signed;
            out.i = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                        ? std::numeric_limits<std::int64_t>::min()
                        : -static_cast<std::int64_t>(mag);
            return true;
        }
    }
    // Floating point: fractions, exponents and integers beyond the 64-bit ranges.
    double f = 0.0;
    // Starts at start, not int_start, so that from_chars sees the minus sign and applies it.
    auto r = std::from_chars(d + start, d + i, f, std::chars_format::general);
    // from_chars reports too large and too small with the same code and leaves f unset, so the
    // magnitude has to be estimated from the text.
    if (r.ec == std::errc::result_out_of_range) {
        // Leading zeros of the integer part do not count towards the magnitude.
        std::size_t significant = int_digits;
        if (d[int_start] == '0') significant = 0;
        // The sum is roughly the position of the decimal point. 1e400 gives 1 + 400 > 0 and is
        // refused; 1e-400 gives 1 - 400 and becomes zero, keeping its sign.
        if (static_cast<long long>(significant) + exp10 > 0)
            return fail_at(i, "number out of range");
        f = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail_at(i, "invalid number");
    }
    out.kind = JsonNumber::Kind::Float;
    out.f = f;
    return true;
}

// Follows the same grammar and reports the same form errors as parse_number_raw, so a change to
// one belongs in the other. The range is not tested: 1e400 can be skipped but not read.
bool JsonReader::scan_number() {
    // Skipped numbers are only checked for form, never converted.
    const std::size_t n = in_.size();
    const char* d = in_.data();
    std::size_t i = pos_;
    if (d[i] == '-') {
        ++i;
        if (i >= n) return fail_at(n, std::string(kEofValue));
        if (!is_digit(d[i])) return fail_at(i + 1, "invalid number");
    }
    if (d[i] == '0') {
        ++i;
        if (i < n && is_digit(d[i])) return fail_at(i + 1, "invalid number");
    } else {
        while (i < n && is_digit(d[i])) ++i;
    }
    if (i < n && d[i] == '.') {
        ++i;
        if (i >= n) return fail_at(n, std::string(kEofValue));
        if (!is_digit(d[i])) return fail_at(i + 1, "invalid number");
        while (i < n && is_digit(d[i])) ++i;
    }
    if (i < n && (d[i] == 'e' || d[i] == 'E')) {
        ++i;
        if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
        if (i >= n) return fail_at(n, std::string(kEofValue));
        if (!is_digit(d[i])) return fail_at(i + 1, "invalid number");
        while (i < n && is_digit(d[i])) ++i;
    }
    pos_ = i;
    return true;
}

// Builds the "invalid type" error for the next value, which must not have been consumed yet.
// Scalars are parsed first, both to quote them and to put the position behind them: the text "x"
// read as u16 fails at column 3. If the value is itself malformed, that syntax error is reported
// instead. For an array or object pos_ stays on the opening bracket.
bool JsonReader::describe_and_fail(std::string_view expected) {
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    std::string found;
    switch (kind) {
        case JsonKind::Null:
            if (!parse_literal("null")) return false;
            found = "null";
            break;
        case JsonKind::Boolean: {
            const bool t = in_[pos_] == 't';
            if (!parse_literal(t ? "true" : "false")) return false;
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case JsonKind::Number: {
            JsonNumber num;
            if (!parse_number_raw(num)) return false;
            found = describe_number(num);
            break;
        }
        case JsonKind::String: {
            std::string_view s;
            if (!parse_string_raw(value_scratch_, s, true)) return false;
            found = "string " + quote_for_error(s);
            break;
        }
        case JsonKind::Array: found = "sequence"; break;
        case JsonKind::Object: found = "map"; break;
    }
    std::string msg = "invalid type: ";
    msg += found;
    msg += ", expected ";
    msg += expected;
    return fail(std::move(msg));
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
    if (failed_) return false;
    return describe_and_fail(expected);
}

bool JsonReader::read_null(std::string_view expected) {
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    if (kind != JsonKind::Null) return describe_and_fail(expected);
    return parse_literal("null");
}

// Consumes a null if one comes next and otherwise leaves the value for the caller to read. End of
// input is not an error here; the read that follows reports it. A word that starts with n but is
// not null does fail.
bool JsonReader::take_null(bool& was_null) {
    if (failed_) return false;
    was_null = false;
    if (skip_ws() && in_[pos_] == 'n') {
        if (!parse_literal("null")) return false;
        was_null = true;
    }
    return true;
}

bool JsonReader::read_bool(bool& out, std::string_view expected) {
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    if (kind != JsonKind::Boolean) return describe_and_fail(expected);
    const bool t = in_[pos_] == 't';
    if (!parse_literal(t ? "true" : "false")) return false;
    out = t;
    return true;
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
    // Shortcut for the usual case. Earlier failures, end of input and other kinds of value drop
    // through to peek_kind, which sorts out the error.
    if (!failed_ && skip_ws() && in_[pos_] == '"') {
        std::string_view s;
        if (!parse_string_raw(value_scratch_, s, true)) return false;
        out.clear();
        // The text is copied out because s may view value_scratch_, which the next escaped string
        // overwrites.
        out.append(s.data(), s.size());
        return true;
    }
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    if (kind != JsonKind::String) return describe_and_fail(expected);
    std::string_view s;
    if (!parse_string_raw(value_scratch_, s, true)) return false;
    out.assign(s.data(), s.size());
    return true;
}

bool JsonReader::read_number(JsonNumber& out, std::string_view expected) {
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    if (kind != JsonKind::Number) return describe_and_fail(expected);
    return parse_number_raw(out);
}

namespace {
// Right kind, wrong size: 70000 read as u16 is an "invalid value". float_found below says "invalid
// type" instead, for a number that is no integer at all as far as the reader knows.
std::string out_of_range(const JsonNumber& n, std::string_view expected) {
    std::string msg = "invalid value: " + describe_number(n) + ", expected ";
    msg += expected;
    return msg;
}
std::string float_found(const JsonNumber& n, std::string_view expected) {
    std::string msg = "invalid type: " + describe_number(n) + ", expected ";
    msg += expected;
    return msg;
}
}  // namespace

bool JsonReader::read_u16(std::uint16_t& out) {
    JsonNumber n;
    if (!read_number(n, "u16")) return false;
    // Any Float is refused, even 1.0. An integer too big for 64 bits also arrives as Float, so it
    // gets the type message and not the range one.
    if (n.kind == JsonNumber::Kind::Float) return fail(float_found(n, "u16"));
    // Signed holds negative numbers only, because parse_number_raw returns -0 and everything from
    // 0 up as Unsigned. The sign therefore needs no separate test.
    if (n.kind == JsonNumber::Kind::Signed || n.u > 0xFFFF) return fail(out_of_range(n, "u16"));
    out = static_cast<std::uint16_t>(n.u);
    return true;
}

bool JsonReader::read_u64(std::uint64_t& out) {
    JsonNumber n;
    if (!read_number(n, "u64")) return false;
    if (n.kind == JsonNumber::Kind::Float) return fail(float_found(n, "u64"));
    if (n.kind == JsonNumber::Kind::Signed) return fail(out_of_range(n, "u64"));
    out = n.u;
    return true;
}

bool JsonReader::read_i64(std::int64_t& out) {
    JsonNumber n;
    if (!read_number(n, "i64")) return false;
    if (n.kind == JsonNumber::Kind::Float) return fail(float_found(n, "i64"));
    if (n.kind == JsonNumber::Kind::Signed) {
        out = n.i;
        return true;
    }
    // Positive numbers arrive as Unsigned, so the upper half of that range has to be refused
    // before the cast: 9223372036854775807 passes, one more fails.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(out_of_range(n, "i64"));
    out = static_cast<std::int64_t>(n.u);
    return true;
}

bool JsonReader::begin_object(std::string_view expected) {
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    if (kind != JsonKind::Object) return describe_and_fail(expected);
    // Each open container takes one unit of budget_ and its end call gives it back, which limits
    // nesting. With 1 left the decrement reaches 0 and the container is refused.
    if (--budget_ <= 0) return fail_at(pos_ + 1, "recursion limit exceeded");
    ++pos_;
    // One flag serves all levels. It only has to be true between an opening bracket and the first
    // next call; the end calls set it to false, so the enclosing container then expects a comma.
    first_ = true;
    return true;
}

bool JsonReader::begin_array(std::string_view expected) {
    JsonKind kind{};
    if (!peek_kind(kind)) return false;
    if (kind != JsonKind::Array) return describe_and_fail(expected);
    if (--budget_ <= 0) return fail_at(pos_ + 1, "recursion limit exceeded");
    ++pos_;
    first_ = true;
    return true;
}

// Moves to the next member and stops behind its colon, ready for the value, which the caller must
// read or skip before calling again. The closing brace is only seen, not consumed: more becomes
// false and end_object takes it.
bool JsonReader::next_member(bool& more) {
    if (failed_) return false;
    if (!skip_ws()) return fail(std::string(kEofObject));
    char c = in_[pos_];
    if (c == '}') {
        first_ = false;
        more = false;
        return true;
    }
    if (first_) {
        first_ = false;
    } else {
        if (c != ',') return fail_at(pos_ + 1, "expected `,` or `}`");
        ++pos_;
        if (!skip_ws()) return fail(std::string(kEofObject));
        c = in_[pos_];
        // Caught here because the test at the top accepts a brace only where no comma came before
        // it. {"a":1,} fails at column 8, the brace.
        if (c == '}') return fail_at(pos_ + 1, "trailing comma");
    }
    if (c != '"') return fail_at(pos_ + 1, "key must be a string");
    // Keys have their own buffer, so reading a string value does not overwrite key_. Members of a
    // nested object do replace it, so the key has to be used before descending.
    if (!parse_string_raw(key_scratch_, key_, true)) return false;
    // Taken before white space and the colon are passed, so it marks the byte right behind the
    // closing quote.
    key_end_ = pos_;
    if (!skip_ws()) return fail(std::string(kEofObject));
    if (in_[pos_] != ':') return fail_at(pos_ + 1, "expected `:`");
    ++pos_;
    more = true;
    return true;
}

// Like next_member for arrays: on true with more set, pos_ is at the first byte of the element,
// which is not checked yet. The closing bracket is left for end_array.
bool JsonReader::next_element(bool& more) {
    if (failed_) return false;
    if (!skip_ws()) return fail(std::string(kEofList));
    const char c = in_[pos_];
    if (c == ']') {
        first_ = false;
        more = false;
        return true;
    }
    if (first_) {
        first_ = false;
        more = true;
        return true;
    }
    if (c != ',') return fail_at(pos_ + 1, "expected `,` or `]`");
    ++pos_;
    // After a comma a value is due, hence the other message: "[1," ends while parsing a value,
    // "[1" while parsing a list.
    if (!skip_ws()) return fail(std::string(kEofValue));
    if (in_[pos_] == ']') return fail_at(pos_ + 1, "trailing comma");
    more = true;
    return true;
}

// To be called once next_member has set more to false. If members remain, the brace test fails and
// reports an error, so an object cannot be left half read.
bool JsonReader::end_object() {
    if (failed_) return false;
    if (!skip_ws()) return fail(std::string(kEofObject));
    if (in_[pos_] != '}') return fail_at(pos_ + 1, "expected `,` or `}`");
    ++pos_;
    ++budget_;
    first_ = false;
    return true;
}

bool JsonReader::end_array() {
    if (failed_) return false;
    if (!skip_ws()) return fail(std::string(kEofList));
    if (in_[pos_] != ']') return fail_at(pos_ + 1, "expected `,` or `]`");
    ++pos_;
    ++budget_;
    first_ = false;
    return true;
}

bool JsonReader::skip_value() {
    std::size_t ignored = 0;
    return skip_value(ignored);
}

// Walks over one complete value, checking its form, and reports how deeply it nests: 0 for a
// scalar, 1 for [], 2 for [[1],2]. It uses no recursion and does not draw on budget_, so the
// recursion limit does not apply to skipped values. first_ is not touched either, which leaves the
// caller's own container in step.
bool JsonReader::skip_value(std::size_t& depth) {
    depth = 0;
    if (failed_) return false;
    // Open containers of the skipped value, innermost last: 'o' object, 'a' array. Kept on the heap
    // so that no input depth can exhaust the stack.
    std::string open;
    auto key_and_colon = [&]() -> bool {
        // pos_ at the key's opening quote.
        if (!skip_string()) return false;
        if (!skip_ws()) return fail(std::string(kEofObject));
        if (in_[pos_] != ':') return fail_at(pos_ + 1, "expected `:`");
        ++pos_;
        return true;
    };
    for (;;) {
        // A value is expected here.
        if (!skip_ws()) return fail(std::string(kEofValue));
        const char c = in_[pos_];
        bool value_done = true;
        // Counted before the container is pushed, because an empty one never enters open but still
        // adds a level.
        if ((c == '{' || c == '[') && open.size() + 1 > depth) depth = open.size() + 1;
        switch (c) {
            case '{':
                ++pos_;
                if (!skip_ws()) return fail(std::string(kEofObject));
                if (in_[pos_] == '}') {
                    ++pos_;
                } else if (in_[pos_] == '"') {
                    if (!key_and_colon()) return false;
                    // Pushed after the key and colon, so every entry in open is a container whose
                    // next value is about to be read.
                    open.push_back('o');
                    value_done = false;
                } else {
                    return fail_at(pos_ + 1, "key must be a string");
                }
                break;
            case '[':
                ++pos_;
                if (!skip_ws()) return fail(std::string(kEofList));
                if (in_[pos_] == ']') {
                    ++pos_;
                } else {
                    // pos_ already stands on the first element, which the next round of the outer
                    // loop reads.
                    open.push_back('a');
                    value_done = false;
                }
                break;
            case '"':
                if (!skip_string()) return false;
                break;
            case 't':
                if (!parse_literal("true")) return false;
                break;
            case 'f':
                if (!parse_literal("false")) return false;
                break;
            case 'n':
                if (!parse_literal("null")) return false;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (!scan_number()) return false;
                } else {
                    return fail_at(pos_ + 1, "expected value");
                }
        }
        if (!value_done) continue;
        // After a complete value: close containers until one continues with a comma.
        for (;;) {
            // With nothing open the value just finished was the outermost one. For {"a":[1]} open
            // grows to "oa"; after the 1 the bracket pops the a, the brace pops the o, and the
            // walk ends here.
            if (open.empty()) return true;
            if (open.back() == 'o') {
                if (!skip_ws()) return fail(std::string(kEofObject));
                const char d = in_[pos_];
                if (d == '}') {
                    ++pos_;
                    open.pop_back();
                    // A closed container is itself a complete value, so the same test runs again
                    // for its parent.
                    continue;
                }
                if (d != ',') return fail_at(pos_ + 1, "expected `,` or `}`");
                ++pos_;
                if (!skip_ws()) return fail(std::string(kEofObject));
                if (in_[pos_] == '}') return fail_at(pos_ + 1, "trailing comma");
                if (in_[pos_] != '"') return fail_at(pos_ + 1, "key must be a string");
                if (!key_and_colon()) return false;
                // Leaves only the inner loop; the outer one then reads the value behind the colon.
                break;
            } else {
                if (!skip_ws()) return fail(std::string(kEofList));
                const char d = in_[pos_];
                if (d == ']') {
                    ++pos_;
                    open.pop_back();
                    continue;
                }
                if (d != ',') return fail_at(pos_ + 1, "expected `,` or `]`");
                ++pos_;
                if (!skip_ws()) return fail(std::string(kEofValue));
                if (in_[pos_] == ']') return fail_at(pos_ + 1, "trailing comma");
                // A comma was passed and a further element follows, so control returns to the
                // outer loop to read it.
                break;
            }
        }
    }
}

bool JsonReader::finish() {
    if (failed_) return false;
    // skip_ws returning true means that something other than white space is left. For "1 x" the
    // error is at column 3.
    if (skip_ws()) return fail_at(pos_ + 1, "trailing characters");
    return true;
}

bool json_well_formed(std::string_view text, ReadError* error) {
    JsonReader r(text);
    if (r.skip_value() && r.finish()) return true;
    if (error) *error = r.error();
    return false;
}

}  // namespace qv
