#pragma once
// The installer's own wsl.exe runner and output decoder. Same rules and texts as the
// desktop's runner; failures are the installer's service error.
//
//   auto r = run_wsl({"--list", "--verbose"}, std::chrono::seconds(30));
//   if (read_listing(r, kDistro) == DistroListing::Absent) ...   // the one answer of a listing that shows it gone
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wsl/errors.hpp"

namespace qv::installer {

inline constexpr std::string_view kDistro = "quarnvale-ubuntu";
// The runner's WslUnavailable texts: no wsl.exe at all, and one there that could not be started.
inline constexpr std::string_view kWslNotInstalled = "wsl is not installed on this host";
inline constexpr std::string_view kWslNotStarted = "wsl could not be started on this host";

struct WslOutput {
    std::string out;
    std::string err;
    std::int32_t exit_code = 0;
    // Only the stream's beginning is here: it went on past what the runner keeps
    // (platform::kKeptOutputBytes), or it had not ended by the deadline.
    bool out_cut = false;
    bool err_cut = false;
};
struct WslTimedOut {};
using WslRunResult = std::variant<WslOutput, WslTimedOut, InstallerServiceError>;

// Whether both streams of a finished run are here in full: each ended, none went past the bound.
inline bool whole(const WslOutput& out) { return !out.out_cut && !out.err_cut; }

WslRunResult run_wsl(const std::vector<std::string>& args, std::chrono::duration<double> timeout);
// Whether the run found nothing at wsl.exe's name: the one start failure that shows that WSL,
// and with it any distro, is absent.
bool wsl_absent(const WslRunResult& run);
std::string decode_output(std::string_view bytes);
// Whether a decoded "--list --verbose" listing holds a row naming `distro`, in any ASCII case
// (platform/system/distro_listing.hpp).
bool distro_listed(std::string_view listing, std::string_view distro);

// What a "--list --verbose" run tells of `distro`. Listed: its output names it. Absent: it is a
// whole listing (exit code 0, both streams read to their end and nothing cut, and decoded a table:
// a header, then rows of name, state and version) that does not. Unknown: anything else (a
// failed, cut or garbled listing, one still open at the deadline, a run that did not finish),
// which shows nothing either way.
enum class DistroListing { Listed, Absent, Unknown };
DistroListing read_listing(const WslRunResult& run, std::string_view distro);

}  // namespace qv::installer
