#include <gtest/gtest.h>

#include <chrono>

#include "platform/system/digest.hpp"
#include "platform/system/host.hpp"
#include "platform/system/process.hpp"
#include "platform/system/protect.hpp"
#include "win_support.hpp"

namespace pf = qv::platform;

namespace {

std::wstring module_folder(HMODULE module) {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(module, buf, MAX_PATH * 4);
    return std::filesystem::path(std::wstring(buf, n)).parent_path().native();
}

}  // namespace

TEST(WindowsHost, LibrariesComeFromTheSystemFolderAlone) {
    const auto exe_dir = pf::executable_dir();
    ASSERT_TRUE(exe_dir);
    ASSERT_NE(GetFileAttributesW((*exe_dir / "qv-planted.dll").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the build puts qv-planted.dll beside the test program";
    ASSERT_EQ(GetModuleHandleW(L"qv-planted.dll"), nullptr);

    pf::restrict_library_search();
    HMODULE by_name = LoadLibraryW(L"qv-planted.dll");
    EXPECT_EQ(by_name, nullptr) << "a library beside the executable was loaded by its name";
    if (by_name != nullptr) FreeLibrary(by_name);
    // It is there and loads when asked for from that folder: the refusal above was the search's.
    HMODULE asked = LoadLibraryExW(L"qv-planted.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    EXPECT_NE(asked, nullptr);
    if (asked != nullptr) FreeLibrary(asked);

    // The two libraries that Windows does not always take from its own folder, which the program no
    // longer imports (the build's windows.executables test reads the import tables): loaded from the
    // system folder when first used.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(pf::sha256(abc)[0], 0xba);
    EXPECT_TRUE(pf::seal_for_user("secret").ok);
    wchar_t system[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    ASSERT_NE(n, 0u);
    for (const wchar_t* name : {L"bcrypt.dll", L"crypt32.dll"}) {
        SCOPED_TRACE(qv::wintest::narrow(name));
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr);
        const std::wstring folder = module_folder(module);
        EXPECT_EQ(CompareStringOrdinal(folder.c_str(), -1, system, static_cast<int>(n), TRUE), CSTR_EQUAL)
            << qv::wintest::narrow(folder);
    }
}

// The process ends at once with the code given and what it printed, even while another of its
// threads holds a lock that an ordinary exit waits for (the loader lock, here).
TEST(WindowsHost, EndProcessEndsWhileAnotherThreadHoldsTheLoaderLock) {
    using namespace std::chrono_literals;
    const auto exe_dir = pf::executable_dir();
    ASSERT_TRUE(exe_dir);
    pf::ProcessSpec spec;
    spec.program = qv::wintest::narrow((*exe_dir / "qv-end-process-child.exe").native());
    // The bound covers the child's start as well; without the fix it never ends.
    const pf::RunResult r = pf::run_process(spec, 120s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished) << "the child did not end";
    EXPECT_EQ(r.output.exit_code, 7);
    EXPECT_EQ(r.output.out, "ending\r\n");  // a text stream
}
