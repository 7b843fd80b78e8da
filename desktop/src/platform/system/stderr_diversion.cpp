/*
 * Swaps the standard error descriptor for a temporary file in the constructor, and in the
 * destructor puts it back and replays the lines the filter lets through. A null scratch_ marks
 * that nothing was diverted. The lock in turn_ outlives the destructor's body, so the replay ends
 * before another diversion begins.
 */
#include "platform/system/stderr_diversion.hpp"

#include <string>

#include "platform/system/descriptors.hpp"

namespace qv::platform {

namespace {

std::mutex& diversions() {
    static std::mutex mu;
    return mu;
}

}  // namespace

StderrDiversion::StderrDiversion(Drop drop) : turn_(diversions()), drop_(drop) {
    std::fflush(stderr);
    scratch_ = std::tmpfile();
    if (scratch_ == nullptr) return;
    saved_ = duplicate_descriptor(kStderrDescriptor);
    const int scratch_fd = stream_descriptor(scratch_);
    if (saved_ < 0 || scratch_fd < 0 || !replace_descriptor(scratch_fd, kStderrDescriptor)) {
        if (saved_ >= 0) close_descriptor(saved_);
        saved_ = -1;
        std::fclose(scratch_);
        scratch_ = nullptr;
    }
}

StderrDiversion::~StderrDiversion() {
    if (scratch_ == nullptr) return;
    // Text still buffered belongs in the scratch file, so it is flushed before the descriptor is
    // put back.
    std::fflush(stderr);
    replace_descriptor(saved_, kStderrDescriptor);
    close_descriptor(saved_);
    // The scratch file's descriptor was written through another descriptor of it, at the shared
    // offset: read it from the start.
    std::rewind(scratch_);
    std::string kept, line;
    for (int c; (c = std::fgetc(scratch_)) != EOF;) {
        line += static_cast<char>(c);
        if (c != '\n') continue;
        if (!drop_(line)) kept += line;
        line.clear();
    }
    // A last line without a newline is filtered too.
    if (!line.empty() && !drop_(line)) kept += line;
    std::fclose(scratch_);
    if (!kept.empty()) write_descriptor(kStderrDescriptor, kept);
}

}  // namespace qv::platform
