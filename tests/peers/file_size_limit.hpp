// Holds the process's file size limit at a few bytes for its life, with SIGXFSZ ignored, so that a
// write past the limit fails (EFBIG) as one on a full disk would; both are restored at its end.
//
//   qv::peers::FileSizeLimit small(64);
//   ASSERT_TRUE(small.applied());
//   auto cut = save_something();  // its write fails
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace qv::peers {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit_;
        small.rlim_cur = bytes;
        applied_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!applied_) std::signal(SIGXFSZ, old_handler_);
    }
    ~FileSizeLimit() {
        if (!applied_) return;
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool applied() const { return applied_; }

private:
    struct rlimit old_limit_ {};
    void (*old_handler_)(int) = SIG_DFL;
    bool applied_ = false;
};

}  // namespace qv::peers
