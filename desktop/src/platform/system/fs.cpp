/*
 * Converts between UTF-8 text and paths and builds the temporary names that a save uses beside its
 * target. tagged_temp_path and is_unique_temp_name_of share one layout (file name, point, 16
 * lowercase hexadecimal digits, point, extension), so a change to it has to be made in both, or
 * leftover files are no longer recognised.
 */
#include "platform/system/fs.hpp"

#include <string>

namespace qv::platform {

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const std::filesystem::path& path) {
    std::u8string u = path.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::filesystem::path temp_path_beside(const std::filesystem::path& path, std::string_view extension) {
    std::filesystem::path tmp = path;
    tmp.replace_extension(utf8_path(extension));
    // For "a.tmp" and the extension "tmp" the replacement gives the target itself, and writing
    // there would overwrite it in place; the name becomes "a.tmp.tmp" instead.
    if (same_path_name(tmp, path)) {
        tmp = path;
        std::string suffix(1, '.');
        suffix.append(extension);
        tmp += utf8_path(suffix);
    }
    return tmp;
}

namespace {
constexpr std::size_t kTagDigits = 16;
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

std::filesystem::path detail::tagged_temp_path(const std::filesystem::path& path, std::uint64_t tag,
                                               std::string_view extension) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix(1, '.');
    // Takes four bits at a time from the top and keeps leading zeros, so the tag is 16 digits long
    // whatever its value: 0x2a gives fourteen zeros and then "2a".
    for (int shift = 60; shift >= 0; shift -= 4) suffix += kHex[(tag >> shift) & 0xf];
    suffix += '.';
    suffix.append(extension);
    std::filesystem::path tmp = path;
    tmp += utf8_path(suffix);
    return tmp;
}

bool is_unique_temp_name_of(const std::filesystem::path& path, const std::filesystem::path& name,
                            std::string_view extension) {
    const std::string own = path_text(path.filename());
    const std::string text = path_text(name);
    // For "tmp" the tail is 1 + 16 + 1 + 3 = 21 bytes. Requiring this exact length first is what
    // keeps the fixed positions read below inside the text.
    const std::size_t tail = 1 + kTagDigits + 1 + extension.size();
    if (own.empty() || text.size() != own.size() + tail) return false;
    if (!same_path_name(utf8_path(text.substr(0, own.size())), utf8_path(own))) return false;
    std::string_view rest = std::string_view(text).substr(own.size());
    if (rest[0] != '.' || rest[1 + kTagDigits] != '.') return false;
    for (std::size_t i = 1; i <= kTagDigits; ++i)
        if (!is_lower_hex(rest[i])) return false;
    return same_path_name(utf8_path(rest.substr(2 + kTagDigits)), utf8_path(extension));
}

}  // namespace qv::platform
