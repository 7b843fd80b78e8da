#include "wsl/runner.hpp"

#include "platform/system/distro_listing.hpp"
#include "platform/system/process.hpp"
#include "platform/system/text.hpp"

namespace qv::installer {
namespace pf = qv::platform;

WslRunResult run_wsl(const std::vector<std::string>& args, std::chrono::duration<double> timeout) {
    pf::ProcessSpec spec{pf::system_program("wsl.exe"), args};
    auto r = pf::run_process(spec, std::chrono::duration_cast<pf::Duration>(timeout), std::chrono::milliseconds(500));
    switch (r.status) {
        case pf::RunStatus::Finished:
            return WslOutput{std::move(r.output.out), std::move(r.output.err), r.output.exit_code, r.output.out_cut,
                             r.output.err_cut};
        case pf::RunStatus::TimedOut:
            return WslTimedOut{};
        case pf::RunStatus::WaitFailed:
            return InstallerServiceError{InstallerServiceErrorKind::WslStartFailed, "wsl timed out"};
        case pf::RunStatus::NoSuchProgram:
            return InstallerServiceError{InstallerServiceErrorKind::WslUnavailable, std::string(kWslNotInstalled)};
        case pf::RunStatus::StartFailed:
            break;
    }
    return InstallerServiceError{InstallerServiceErrorKind::WslUnavailable, std::string(kWslNotStarted)};
}

bool wsl_absent(const WslRunResult& run) {
    const auto* err = std::get_if<InstallerServiceError>(&run);
    return err != nullptr && err->kind == InstallerServiceErrorKind::WslUnavailable && err->text == kWslNotInstalled;
}

std::string decode_output(std::string_view bytes) { return pf::decode_console_output(bytes); }

namespace {

// Calls `line` for each line of `text` (split at "\n"; a last line without one counts).
template <typename F>
void for_each_line(std::string_view text, F&& line) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        line(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
}

// Whether decoded output reads as wsl.exe's table, in any display language: a header of three
// columns or more, then at least one row (wsl.exe lists no table when no distro is registered),
// each of three columns or more whose last is the version number; no byte failed to decode.
bool reads_as_table(std::string_view listing) {
    if (listing.find("\xEF\xBF\xBD") != std::string_view::npos || listing.find('\0') != std::string_view::npos)
        return false;
    std::size_t lines = 0;
    bool table = true;
    for_each_line(listing, [&](std::string_view line) {
        const auto columns = pf::split_unicode_space(line);
        if (columns.empty()) return;
        const bool version = lines == 0 || columns.back().find_first_not_of("0123456789") == std::string_view::npos;
        table = table && columns.size() >= 3 && version;
        ++lines;
    });
    return table && lines >= 2;
}

}  // namespace

bool distro_listed(std::string_view listing, std::string_view distro) {
    bool listed = false;
    for_each_line(listing, [&](std::string_view line) {
        if (!listed) listed = pf::distro_token(pf::split_unicode_space(line), distro).has_value();
    });
    return listed;
}

DistroListing read_listing(const WslRunResult& run, std::string_view distro) {
    const auto* out = std::get_if<WslOutput>(&run);
    if (out == nullptr) return DistroListing::Unknown;
    const std::string listing = decode_output(out->out);
    if (distro_listed(listing, distro)) return DistroListing::Listed;
    if (out->exit_code != 0 || !whole(*out) || !reads_as_table(listing)) return DistroListing::Unknown;
    return DistroListing::Absent;
}

}  // namespace qv::installer
