// Fuzz entry: any bytes as the image host's SHA256SUMS.
//
// The list is its lines read one by one: it holds what each line holds on its own, or it is
// refused at the first line that is malformed on its own or names a path again, saying which. What
// it holds, written out again (in either case of hex, either marker), reads back as itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/silo_images/checksums.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

namespace {

using silo_images::ChecksumList;
using silo_images::parse_checksum_list;

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        lines.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// The list written out, a CR LF after each line so that a path that ends in CR keeps it.
std::string written(const ChecksumList& list, bool upper, bool star) {
    std::string out;
    for (const auto& [path, sha] : list) {
        for (char c : sha) out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        out += star ? " *" : "  ";
        out += path;
        out += "\r\n";
    }
    return out;
}

}  // namespace

int checksum_list(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto list = parse_checksum_list(text);

    // The same text read a line at a time.
    ChecksumList expected;
    std::string refusal;
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size() && refusal.empty(); ++i) {
        const auto one = parse_checksum_list(lines[i]);
        if (!one) {
            check(one.error() == "SHA256SUMS is malformed at line 1", "a line on its own is refused as line 1");
            refusal = "SHA256SUMS is malformed at line " + std::to_string(i + 1);
            break;
        }
        check(one->size() <= 1, "a line holds one path at most");
        for (const auto& [path, sha] : *one) {
            if (!expected.emplace(path, sha).second)
                refusal = "SHA256SUMS lists " + platform::utf8_lossy(path) + " twice";
        }
    }

    if (!list) {
        check(list.error() == refusal, "a list is refused at its first bad line, which the refusal names");
        check(platform::is_valid_utf8(list.error()), "a refusal is UTF-8");
        return 0;
    }
    check(refusal.empty(), "a list with a bad line is refused");
    check(*list == expected, "a list holds what its lines hold");
    for (const auto& [path, sha] : *list) {
        check(!path.empty() && path.find('\n') == std::string::npos, "a listed path is one line's");
        check(sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos,
              "a listed checksum is 64 lower-case hex digits");
    }
    for (const bool upper : {false, true}) {
        for (const bool star : {false, true}) {
            const auto again = parse_checksum_list(written(*list, upper, star));
            check(again && *again == *list, "a list written out reads back as itself");
        }
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::checksum_list)
