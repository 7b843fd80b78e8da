// The main of the programs that run the forwarder. Its threads are never shut down and may
// still be closing tunnels when the tests are done, so, like the desktop, the program ends
// without running static destructors or libraries' exit code under them (end_process); the leak
// check runs first by hand.
#include <gtest/gtest.h>

#include "platform/system/host.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // Ends the program with the sanitizer's failure code when something leaked.
    __lsan_do_leak_check();
#endif
    qv::platform::end_process(result);
}
