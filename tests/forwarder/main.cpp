// The main of the programs that run the forwarder. Its threads are never shut down and may
// still be closing tunnels when the tests are done, so, like the desktop, the program ends
// without running static destructors under them; the leak check runs first by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
