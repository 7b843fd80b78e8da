#pragma once
// While a ThreadsRefused lives, every new thread of the process asks for a stack that the system
// cannot give, so pthread_create refuses it (EAGAIN): for tests of what happens when the system
// will not start a thread. Linux only (glibc's default thread attributes).
//
//   { qv::peers::ThreadsRefused refusing; EXPECT_FALSE(start_something()); }
#include <pthread.h>

#include <cstddef>

namespace qv::peers {

class ThreadsRefused {
public:
    ThreadsRefused() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 62);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsRefused() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsRefused(const ThreadsRefused&) = delete;
    ThreadsRefused& operator=(const ThreadsRefused&) = delete;

private:
    pthread_attr_t saved_;
};

}  // namespace qv::peers
