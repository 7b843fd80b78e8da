#pragma once
// Small text helpers shared by the runtime clients: UTF-8 checks, Unicode white space,
// lossy decoding and ASCII case mapping. All work on UTF-8 byte strings.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Decodes UTF-16 code units (unpaired surrogates become U+FFFD) to UTF-8.
std::string utf16_to_utf8(const std::vector<std::uint16_t>& units);
void append_utf8(std::string& out, char32_t cp);
// What a Windows console program printed: UTF-16LE when the bytes can only be that (at least
// 4 bytes, an even count, no byte-order mark, no U+0000, surrogates in pairs and at least one
// character from U+0001 to U+00FF), UTF-8 with replacement otherwise.
std::string decode_console_output(std::string_view bytes);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Removes Unicode white space at the start only.
std::string_view trim_unicode_start(std::string_view text);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_unicode_space(std::string_view text);

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// `text` fit for one log line: each backslash doubled, each control byte (below 0x20, and 0x7f)
// written as a backslash, "x" and two lowercase hex digits; every other byte kept.
std::string escape_controls(std::string_view text);

}  // namespace qv::platform
