#include "wsl/runner.hpp"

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

std::string decode_output(std::string_view bytes) { return pf::decode_console_output(bytes); }

bool distro_listed(std::string_view listing, std::string_view distro) {
    while (!listing.empty()) {
        std::size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        for (std::string_view t : pf::split_unicode_space(line)) {
            while (!t.empty() && t.front() == '*') t.remove_prefix(1);
            if (t == distro) return true;
        }
    }
    return false;
}

}  // namespace qv::installer
