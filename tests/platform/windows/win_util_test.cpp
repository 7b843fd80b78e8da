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

TEST(WindowsErrors, SystemErrorsReadAsTheirErrnoValues) {
    // A replace across volumes, a system short of memory and a path that loops read as what they
    // are, not as "Input/output error".
    const struct {
        DWORD error;
        int expected;
    } cases[] = {
        {ERROR_NOT_SAME_DEVICE, EXDEV},         {ERROR_NOT_ENOUGH_MEMORY, ENOMEM}, {ERROR_OUTOFMEMORY, ENOMEM},
        {ERROR_CANT_RESOLVE_FILENAME, ELOOP},   {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},       {ERROR_DISK_FULL, ENOSPC},         {ERROR_GEN_FAILURE, EIO},
    };
    for (const auto& c : cases) EXPECT_EQ(win::errno_from(c.error), c.expected) << "error " << c.error;
}
