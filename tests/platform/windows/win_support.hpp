#pragma once
// Helpers of the Windows platform tests: environment variables set through the OS (as the platform
// layer reads them), scratch folders, and the scripted wsl.exe stand-in, which the test harness
// copies into the system folder of a scratch wine prefix before these tests run.
//
//   qv::wintest::StandInWsl wsl;        // skips the test when the stand-in is not in place
//   wsl.set_script(R"({"rules": [...]})");
//   ... code under test runs wsl.exe ...
//   EXPECT_EQ(wsl.calls()[0], (std::vector<std::string>{"--list", "--verbose"}));
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::wintest {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The file's bytes as they stand (empty when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

// Sets (or, with no value, removes) a variable for the object's life; the old value comes back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "qv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class StandInWsl {
public:
    StandInWsl();
    // Whether the harness put the stand-in in the system folder; tests skip without it.
    static bool present();
    void set_script(const std::string& json);
    std::vector<std::vector<std::string>> calls() const;

private:
    TempDir dir_;
    std::filesystem::path script_, log_;
    ScopedEnv script_env_, log_env_;
};

// Whether the tests run under wine, for the few checks of what wine does not do as Windows does.
bool under_wine();

// The ids of this process's live child processes whose program file is named `exe_name`.
std::vector<DWORD> live_children(const wchar_t* exe_name);

// Folder fixtures made by the harness with host links, which wine shows as reparse points
// (wine itself cannot make junctions); empty when the harness made none.
std::optional<std::filesystem::path> link_fixtures();

// The current user's security identifier, as its bytes and in the system's text form ("S-1-5-21-…").
std::vector<unsigned char> user_sid();
std::wstring user_sid_text();

// Whether the file's or folder's access list, read back from the file system, allows the current
// user everything and nobody else anything.
::testing::AssertionResult owner_only(const std::filesystem::path& p);
// The same for an access list in the system's text form, as read back from any object; it must also
// be protected from entries inherited from a parent.
::testing::AssertionResult owner_only_text(const std::string& sddl);

// Runs `read` over and over on a thread of its own, a millisecond apart (as a scanner or an indexer
// opens a file now and then), while `save(i)` runs `saves` times here. Every save must succeed,
// every read must see one of `whole` (the old or the new file, never a part or nothing), and an
// open of `path` for delete access between saves must never be refused for sharing: a reader that
// does not share delete access would refuse it, and with it every save that meets it.
::testing::AssertionResult saves_beside_a_reader(const std::filesystem::path& path, int saves,
                                                 const std::function<bool(int)>& save,
                                                 const std::function<std::optional<std::string>()>& read,
                                                 const std::vector<std::string>& whole);

}  // namespace qv::wintest
