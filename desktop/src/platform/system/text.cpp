/*
 * Checks, repairs, converts and splits text held as UTF-8 bytes. Nearly all of the Unicode work
 * rests on utf8_seq, which decodes one character at a time and answers 0 for bytes that are not
 * valid; each caller then decides whether to fail, stop, replace them or step over one byte.
 * Console output is tried as UTF-16LE first and falls back to lossy UTF-8 at the first sign
 * against it. The trimming and splitting functions return views into the caller's text, which must
 * outlive them.
 */
#include "platform/system/text.hpp"

namespace qv::platform {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t* cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::size_t n;
    char32_t v;
    char32_t min;
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so none of
    // them is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2; v = c & 0x1F; min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3; v = c & 0x0F; min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4; v = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        // Check the bytes that are there so that a truncated sequence is replaced as one unit.
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char t = b(i + k);
        if ((t & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with v = 0x2, goes to 0x82 and
        // ends at 0x20AC.
        v = (v << 6) | (t & 0x3F);
    }
    // `min` rejects a character written in more bytes than it needs: E0 80 80 decodes to 0, below
    // 0x800. Surrogates are no characters in UTF-8 either.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Bytes that one U+FFFD stands for: the longest prefix of a possible sequence.
std::size_t invalid_span(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // Some first bytes narrow the range of the second, which rules out overlong forms, surrogates
    // and values past U+10FFFF at that byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 1;
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (t < lo || t > hi) : ((t & 0xC0) != 0x80)) break;
    }
    // At least 1, so a caller moves forward. E2 82 41 gives 2: one U+FFFD for the two bytes, and
    // the 41 is read afresh. ED A0 80 gives 1, and its other two bytes are then replaced one by
    // one.
    return k;
}

}  // namespace

// The code point is not checked: a surrogate would come out as three bytes that is_valid_utf8
// rejects, which is why utf16_to_utf8 replaces lone ones first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_seq(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_seq(s, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_span(s, i);
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string utf16_to_utf8(const std::vector<std::uint16_t>& u) {
    std::string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // Each half brings ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string decode_console_output(std::string_view bytes) {
    // wsl.exe writes UTF-16LE in every display language, while what a program inside the distro
    // prints comes through as it is, UTF-8. UTF-8 text holds no zero byte unless it holds U+0000,
    // so UTF-16 is recognised by its characters below U+0100, whatever else the text holds.
    if (bytes.size() < 4 || bytes.size() % 2 != 0) return utf8_lossy(bytes);
    if (bytes[0] == '\xFF' && bytes[1] == '\xFE') return utf8_lossy(bytes);  // a byte-order mark
    std::vector<std::uint16_t> units;
    units.reserve(bytes.size() / 2);
    // Set once a unit is 0xFF or less. The bytes 68 00 69 00 make units 0x68 and 0x69 and decode
    // as "hi"; plain "abcd" would make 0x6261 and 0x6463, sets nothing and stays UTF-8.
    bool narrow = false;
    bool open_surrogate = false;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (u == 0) return utf8_lossy(bytes);
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        // One comparison catches both faults in the input: a high half not followed by a low one,
        // and a low half with no high one before it.
        if (open_surrogate != low) return utf8_lossy(bytes);  // a surrogate without its partner
        open_surrogate = high;
        narrow = narrow || u <= 0xFF;
        units.push_back(u);
    }
    if (open_surrogate || !narrow) return utf8_lossy(bytes);
    return utf16_to_utf8(units);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t n = utf8_seq(s, start, &cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        start += n;
    }
    return s.substr(start);
}

std::string_view trim_unicode(std::string_view s) {
    s = trim_unicode_start(s);
    // End of the last character that is not white space, so inner spaces stay: "a b " moves it to
    // 1, then to 3. Text of white space alone leaves it at 0 and gives an empty view.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_seq(s, i, &cp);
        // An invalid byte counts as one character that is not white space, so it is kept.
        if (n == 0) n = 1, cp = 0xFFFD;
        i += n;
        if (!is_unicode_space(cp)) end = i;
    }
    return s.substr(0, end);
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
    std::vector<std::string_view> out;
    // Start of the piece being read; npos while between pieces, which is how runs of white space
    // yield no empty ones.
    std::size_t tok = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_seq(s, i, &cp);
        if (n == 0) n = 1, cp = 0xFFFD;
        if (is_unicode_space(cp)) {
            if (tok != std::string_view::npos) out.push_back(s.substr(tok, i - tok));
            tok = std::string_view::npos;
        } else if (tok == std::string_view::npos) {
            tok = i;
        }
        i += n;
    }
    if (tok != std::string_view::npos) out.push_back(s.substr(tok));
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, since a plain char may be negative for bytes from 0x80 up, and those would
        // then pass for control bytes.
        const auto b = static_cast<unsigned char>(c);
        // Doubling keeps the output unambiguous: a newline becomes \x0a, while text that already
        // reads \x0a becomes \\x0a.
        if (c == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qv::platform
