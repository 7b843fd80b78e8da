#pragma once
// Helpers of the Windows half of the platform layer (internal to it): UTF-8 inside the program,
// UTF-16 at every OS call; owned handles; owner-only security; OS errors as errno values.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform::win {

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; absent when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view wide);
// UTF-16 to UTF-8 with each unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view wide);

// The system's English-or-local text for an OS error, without the trailing line end.
std::string error_text(DWORD error);
// The closest errno value (generic category) for an OS error.
int errno_from(DWORD error);

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release();
    void reset(HANDLE h = nullptr);

private:
    HANDLE h_ = nullptr;
};

// A security descriptor whose access list grants the current user full access and nobody else
// anything, protected from entries inherited from the parent folder. For a folder the entry is
// inherited by everything created inside it.
class OwnerOnly {
public:
    enum class Kind { File, Folder };
    explicit OwnerOnly(Kind kind);
    OwnerOnly(const OwnerOnly&) = delete;  // the descriptor points into the object itself
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    bool ok() const { return ok_; }
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
    PACL acl() { return ok_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

private:
    bool ok_ = false;
    std::vector<unsigned char> sid_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The current user's security identifier, as bytes; empty when it cannot be read.
std::vector<unsigned char> current_user_sid();

}  // namespace qv::platform::win
