// The resources built into every Windows executable, read back from the files as the system reads
// them: the version block, the icon group and the manifest. Checked in this test program and in
// quarnvale-invoke.exe, whose path the harness gives in QV_TEST_INVOKE, against the icon file named
// by QV_TEST_ICON.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win_support.hpp"

using qv::wintest::read_bytes;

namespace {

std::optional<std::wstring> env(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n == 0 || n >= 32768) return std::nullopt;
    return std::wstring(buf, n);
}

std::vector<std::wstring> executables() {
    std::vector<std::wstring> out;
    wchar_t self[32768];
    DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    if (n != 0 && n < 32768) out.emplace_back(self, n);
    if (auto invoke = env(L"QV_TEST_INVOKE")) out.push_back(*invoke);
    return out;
}

// version.dll is not one of the libraries that Windows always takes from its own folder: loaded
// from there by hand rather than imported.
template <class F>
F version_function(const char* name) {
    HMODULE m = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name))) : nullptr;
}

// A resource of the file, or empty.
std::string resource(HMODULE m, LPCWSTR name, LPCWSTR type) {
    HRSRC r = FindResourceW(m, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(m, r);
    const void* p = g ? LockResource(g) : nullptr;
    return p ? std::string(static_cast<const char*>(p), SizeofResource(m, r)) : std::string();
}

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16; }

}  // namespace

TEST(WindowsResources, VersionBlockNamesTheProduct) {
    using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    const auto size_of = version_function<SizeFn>("GetFileVersionInfoSizeW");
    const auto info_of = version_function<InfoFn>("GetFileVersionInfoW");
    const auto query = version_function<QueryFn>("VerQueryValueW");
    ASSERT_TRUE(size_of && info_of && query);
    const auto files = executables();
    ASSERT_EQ(files.size(), 2u) << "QV_TEST_INVOKE names quarnvale-invoke.exe";
    struct Field {
        const wchar_t* name;
        const char* value;
    };
    const Field fields[] = {
        {L"CompanyName", "torvelin42"},       {L"FileDescription", "Quarnvale Desktop"},
        {L"FileVersion", "1.3.5"},            {L"ProductName", "Quarnvale Desktop"},
        {L"ProductVersion", "1.3.5"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(qv::wintest::narrow(file));
        DWORD ignored = 0;
        const DWORD size = size_of(file.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version block";
        std::vector<unsigned char> block(size);
        ASSERT_TRUE(info_of(file.c_str(), 0, size, block.data()));
        void* p = nullptr;
        UINT n = 0;
        ASSERT_TRUE(query(block.data(), L"\\", &p, &n));
        ASSERT_GE(n, sizeof(VS_FIXEDFILEINFO));
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, 0x00010003u);  // 1.3
        EXPECT_EQ(fixed->dwFileVersionLS, 0x00050000u);  // .5.0
        EXPECT_EQ(fixed->dwProductVersionMS, 0x00010003u);
        EXPECT_EQ(fixed->dwProductVersionLS, 0x00050000u);
        // Language neutral, Unicode code page.
        ASSERT_TRUE(query(block.data(), L"\\VarFileInfo\\Translation", &p, &n));
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(static_cast<const WORD*>(p)[0], 0x0000);
        EXPECT_EQ(static_cast<const WORD*>(p)[1], 0x04B0);
        for (const auto& f : fields) {
            SCOPED_TRACE(qv::wintest::narrow(f.name));
            ASSERT_TRUE(query(block.data(), (std::wstring(L"\\StringFileInfo\\000004B0\\") + f.name).c_str(), &p, &n));
            EXPECT_EQ(qv::wintest::narrow(static_cast<const wchar_t*>(p)), f.value);
        }
    }
}

TEST(WindowsResources, IconGroupHoldsTheIconFileImages) {
    const auto icon_path = env(L"QV_TEST_ICON");
    ASSERT_TRUE(icon_path) << "QV_TEST_ICON names icons/icon.ico";
    const std::string ico = read_bytes(*icon_path);
    ASSERT_GE(ico.size(), 6u);
    const std::uint16_t count = u16(ico, 4);
    ASSERT_EQ(count, 6);
    for (const auto& file : executables()) {
        SCOPED_TRACE(qv::wintest::narrow(file));
        HMODULE m = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m, nullptr);
        // The group: a 6-byte header, then 14 bytes an image (size, colours, planes, bits, bytes, id).
        const std::string group = resource(m, MAKEINTRESOURCEW(32512), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
        ASSERT_EQ(group.size(), 6u + 14u * count) << "no icon group 32512";
        EXPECT_EQ(u16(group, 2), 1);  // icons
        ASSERT_EQ(u16(group, 4), count);
        const int sizes[] = {16, 24, 32, 48, 64, 256};
        for (std::uint16_t i = 0; i < count; ++i) {
            SCOPED_TRACE(sizes[i]);
            const std::size_t g = 6 + 14u * i, f = 6 + 16u * i;
            EXPECT_EQ(static_cast<unsigned char>(group[g]), sizes[i] % 256);  // 256 is written as 0
            EXPECT_EQ(u16(group, g + 6), 32);                                // bits a pixel
            const std::string image = resource(m, MAKEINTRESOURCEW(u16(group, g + 12)), reinterpret_cast<LPCWSTR>(RT_ICON));
            EXPECT_EQ(image.size(), u32(group, g + 8));
            EXPECT_EQ(image, ico.substr(u32(ico, f + 12), u32(ico, f + 8))) << "not the icon file's image";
            EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
        }
        FreeLibrary(m);
    }
}

TEST(WindowsResources, ManifestAsksForCommonControlsSix) {
    for (const auto& file : executables()) {
        SCOPED_TRACE(qv::wintest::narrow(file));
        HMODULE m = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m, nullptr);
        std::string manifest = resource(m, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
        FreeLibrary(m);
        std::string flat;  // each run of white space as one blank
        for (char c : manifest) {
            const bool blank = c == ' ' || c == '\r' || c == '\n' || c == '\t';
            if (!blank) flat += c;
            else if (!flat.empty() && flat.back() != ' ') flat += ' ';
        }
        EXPECT_NE(flat.find("<dependency> <dependentAssembly> <assemblyIdentity type=\"win32\" "
                            "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
                  std::string::npos)
            << manifest;
    }
    // The loader took the dependency: the common controls that this process loads are the side-by-side
    // assembly of version 6, not the version 5 beside the system's other libraries.
    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(controls, nullptr);
    wchar_t loaded[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(controls, loaded, MAX_PATH + 1);
    std::string from = qv::wintest::narrow(std::wstring_view(loaded, n));
    for (char& c : from) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(from.find("\\winsxs\\"), std::string::npos) << from;
    EXPECT_NE(from.find("microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos) << from;
    // Wine's side-by-side copy reports the version number of the other one.
    if (qv::wintest::under_wine()) return;
    struct DllVersion {
        DWORD size, major, minor, build, platform;
    } version{sizeof(DllVersion), 0, 0, 0, 0};
    using VersionFn = HRESULT(CALLBACK*)(DllVersion*);
    const auto get = reinterpret_cast<VersionFn>(reinterpret_cast<void (*)()>(GetProcAddress(controls, "DllGetVersion")));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&version), S_OK);
    EXPECT_EQ(version.major, 6u);
}
