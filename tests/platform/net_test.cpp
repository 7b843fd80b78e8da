// The socket facility's POSIX half: which failed socket calls are shortages that pass.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system/net.hpp"

namespace {

TEST(SocketErrors, ShortagesOfDescriptorsBuffersAndMemory) {
    struct Case {
        const char* name;
        int error;
        bool shortage;
    };
    // ECONNABORTED concerns one connection and EBADF or EINVAL the call itself, so freed resources
    // would not help. The 0 row keeps success from counting as a shortage.
    const Case cases[] = {
        {"process out of descriptors", EMFILE, true},
        {"system out of descriptors", ENFILE, true},
        {"no buffer space", ENOBUFS, true},
        {"no memory", ENOMEM, true},
        {"bad descriptor", EBADF, false},
        {"connection aborted", ECONNABORTED, false},
        {"invalid argument", EINVAL, false},
        {"no error", 0, false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which failed.
    for (const auto& c : cases) EXPECT_EQ(qv::platform::is_socket_resource_shortage(c.error), c.shortage) << c.name;
}

}  // namespace
