/*
 * Turns the installer's two error structs into messages for the operator. Each function switches
 * on the error kind and returns a fixed sentence, mostly with the error's own detail text worked
 * in. Kinds that only break out of the switch share the return after it, which also catches a
 * value outside the enum.
 */
#include "wsl/errors.hpp"

namespace qv::installer {

// WslNotInstalled, UnmanagedDistro and Cancelled leave `e.text` out, so detail stored with those
// kinds is not shown.
std::string display_install_error(const InstallError& e) {
    switch (e.kind) {
        case InstallErrorKind::WslNotInstalled:
            return "WSL2 is not installed on this host. Install it from an elevated terminal with `wsl --install "
                   "--no-distribution` (Microsoft official source), then retry. This app does not elevate itself.";
        // The detail lands inside the parentheses in mid-sentence, so it reads best as a short
        // phrase without a final full stop.
        case InstallErrorKind::RestartRequired:
            return "WSL is installed \u2014 a restart is required to finish the setup (a Windows restart is pending and "
                   "WSL2 is not yet activated: " +
                   e.text +
                   "). Restart the machine, then re-open Quarnvale Setup (or re-run this installer) \u2014 it resumes "
                   "automatically where it stopped.";
        case InstallErrorKind::UbuntuImage: return "Ubuntu WSL image: " + e.text;
        case InstallErrorKind::Download: return "download failed: " + e.text;
        case InstallErrorKind::BundleVerification: return "bundle verification failed: " + e.text;
        case InstallErrorKind::BundleExtraction: return "bundle extraction failed: " + e.text;
        case InstallErrorKind::WslStep: return "wsl step failed: " + e.text;
        case InstallErrorKind::UnmanagedDistro:
            return "a WSL distro named quarnvale-ubuntu is already registered but has no Quarnvale setup record. "
                   "Uninstall the Quarnvale runtime (this also unregisters the distro) and retry.";
        case InstallErrorKind::Provisioning:
            // Only this kind uses `e.step`: step 3 with text "disk full" gives "provisioning step
            // 3 failed: disk full".
            return "provisioning step " + std::to_string(e.step) + " failed: " + e.text;
        case InstallErrorKind::Cancelled: return "install cancelled by the operator";
        case InstallErrorKind::SetupState: return "setup state: " + e.text;
        // The text goes out bare, without a prefix, so it has to make sense alone; an empty text
        // gives an empty message.
        case InstallErrorKind::Other: break;
    }
    return e.text;
}

std::string installer_service_error_text(const InstallerServiceError& e) {
    using K = InstallerServiceErrorKind;
    // What `e.text` must hold depends on the kind: an operation name for UnsupportedOperation, a
    // silo name for SiloNotRunning and SiloNotFound ("silo demo is not running"), and otherwise
    // the detail after the colon. The two port kinds ignore it.
    switch (e.kind) {
        case K::InvalidInput: return "invalid input: " + e.text;
        case K::UnsupportedOperation: return "operation " + e.text + " is not supported by the current backend";
        // Reports a half-finished action: the stop took effect, so the text explains only the
        // failed start.
        case K::StopSucceededStartFailed: return "silo was stopped, but start failed: " + e.text;
        case K::ServiceUnavailable: return "service unavailable: " + e.text;
        case K::ServiceRejected: return "service rejected request: " + e.text;
        case K::Protocol: return "invalid service response: " + e.text;
        case K::NoViewerPort: return "silo has no manager-assigned viewer port";
        case K::NoTerminalPort: return "silo has no manager-assigned terminal port";
        case K::SiloNotRunning: return "silo " + e.text + " is not running";
        case K::SiloNotFound: return "silo " + e.text + " does not exist";
        case K::WslUnavailable: return "WSL is unavailable: " + e.text;
        case K::WslStartFailed: return "could not start the WSL runtime: " + e.text;
        case K::TokenStore: return "could not store the operator token: " + e.text;
        // Unlike InstallErrorKind::Other above, this fallback adds a prefix to the text.
        case K::Setup: break;
    }
    return "runtime setup: " + e.text;
}

}  // namespace qv::installer
