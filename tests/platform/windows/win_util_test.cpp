#include <gtest/gtest.h>

#include "platform/system/win_util.hpp"

namespace win = qv::platform::win;

TEST(WindowsErrors, CodesTheSystemCannotNameAreWrittenInHexadecimal) {
    // A code with the customer bit set, which no system library names.
    EXPECT_EQ(win::error_text(0x2000BEEF), "error 0x2000BEEF");
    EXPECT_EQ(win::error_text(0xE0000001), "error 0xE0000001");
    // A code that the system names keeps its text.
    const std::string named = win::error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(named.empty());
    EXPECT_EQ(named.find("error 0x"), std::string::npos) << named;
}
