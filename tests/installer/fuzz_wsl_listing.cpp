// Fuzz entry: any bytes as the output of wsl.exe's "--list --verbose". The installer's reader (the
// purge and the uninstall) and the desktop's (the state query) decode them alike and take the same
// row for the distro's, whatever the case of its letters: on each line the installer lists the
// distro exactly where the desktop reads the state after the name, and where it does not, the
// desktop reads the line as it would for a name that is nowhere in it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/runtime/wsl.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"
#include "wsl/runner.hpp"

namespace qv::fuzzing {

namespace {

constexpr std::string_view kAbsentName = "zz-nowhere-0";

// What each reader makes of one line for `distro`.
void check_line(std::string_view line, std::string_view distro) {
    using runtime::parse_wsl_listing;
    const auto tokens = platform::split_unicode_space(line);
    const auto at = std::find_if(tokens.begin(), tokens.end(),
                                 [&](std::string_view t) { return installer::distro_listed(t, distro); });
    check(installer::distro_listed(line, distro) == (at != tokens.end()), "a line lists the distro where a token does");
    if (at == tokens.end()) {
        if (platform::ascii_lower(line).find(kAbsentName) == std::string::npos)
            check(parse_wsl_listing(line, distro) == parse_wsl_listing(line, kAbsentName),
                  "a line the installer does not take for the distro's is none to the desktop either");
    } else if (at + 1 != tokens.end()) {
        check(parse_wsl_listing(line, distro) == parse_wsl_listing(std::string(distro) + " " + std::string(at[1]), distro),
              "the desktop reads the state after the name the installer found");
    } else {
        check(parse_wsl_listing(std::string(line) + "\nstate: stopped", distro) == runtime::WslState::Stopped,
              "a row ending in the name gives no state and the desktop reads on");
    }
}

}  // namespace

int wsl_listing(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = installer::decode_output(bytes);
    check(text == runtime::decode_wsl_output(bytes), "both readers decode the bytes alike");
    check(platform::is_valid_utf8(text), "the decoded listing is UTF-8");

    const std::string_view distro = installer::kDistro;
    const bool listed = installer::distro_listed(text, distro);
    for (std::string_view other : {"QUARNVALE-UBUNTU", "Quarnvale-Ubuntu"}) {
        check(installer::distro_listed(text, other) == listed, "the installer lists the name in any case");
        check(runtime::parse_wsl_listing(text, other) == runtime::parse_wsl_listing(text, distro),
              "the desktop reads the name in any case");
    }
    const installer::WslOutput whole{std::string(bytes), "", 0};
    const auto answer = installer::read_listing(whole, distro);
    check((answer == installer::DistroListing::Listed) == listed, "a whole run is Listed exactly when a row names the distro");
    for (installer::WslOutput partial : {installer::WslOutput{std::string(bytes), "", 0, true, false},
                                         installer::WslOutput{std::string(bytes), "", 0, false, true},
                                         installer::WslOutput{std::string(bytes), "", 1}})
        check(installer::read_listing(partial, distro) != installer::DistroListing::Absent,
              "only a whole run with exit code 0 shows the distro gone");

    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        check_line(rest.substr(0, nl), distro);
        check_line(rest.substr(0, nl), "Quarnvale-UBUNTU");
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::wsl_listing)
