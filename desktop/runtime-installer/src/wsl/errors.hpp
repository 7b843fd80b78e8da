#pragma once
// The runtime installer's errors. InstallError is what leaves the library; the desktop turns
// it into ServiceError::setup(display_install_error(e)). InstallerServiceError is the
// library's own service error, made only by its wsl.exe runner.
#include <cstdint>
#include <string>

namespace qv::installer {

enum class InstallErrorKind {
    WslNotInstalled,
    RestartRequired,
    UbuntuImage,
    Download,
    BundleVerification,
    BundleExtraction,
    WslStep,
    UnmanagedDistro,
    Provisioning,
    Cancelled,
    SetupState,
    Other,
};

struct InstallError {
    InstallErrorKind kind = InstallErrorKind::Other;
    std::string text;        // the carried text, where the kind has one
    std::uint32_t step = 0;  // Provisioning only

    static InstallError wsl_step(std::string text) { return {InstallErrorKind::WslStep, std::move(text), 0}; }
    static InstallError provisioning(std::uint32_t step, std::string message) {
        return {InstallErrorKind::Provisioning, std::move(message), step};
    }
    friend bool operator==(const InstallError&, const InstallError&) = default;
};

std::string display_install_error(const InstallError& error);

// The first thirteen kinds of the desktop's service error, then Setup.
enum class InstallerServiceErrorKind {
    InvalidInput,
    UnsupportedOperation,
    StopSucceededStartFailed,
    ServiceUnavailable,
    ServiceRejected,
    Protocol,
    NoViewerPort,
    NoTerminalPort,
    SiloNotRunning,
    SiloNotFound,
    WslUnavailable,
    WslStartFailed,
    TokenStore,
    Setup,
};

struct InstallerServiceError {
    InstallerServiceErrorKind kind = InstallerServiceErrorKind::InvalidInput;
    std::string text;
    friend bool operator==(const InstallerServiceError&, const InstallerServiceError&) = default;
};

std::string installer_service_error_text(const InstallerServiceError& error);

}  // namespace qv::installer
