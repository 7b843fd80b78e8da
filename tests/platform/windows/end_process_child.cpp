// Prints a line into its buffered standard output and ends through end_process while another
// thread holds the loader lock, loading qv-held-loader.dll (beside this program), whose entry point
// never returns. An ordinary exit would wait for that lock for good.
//
// Exit codes: 7 as asked of end_process; 3 when the library's entry point never ran.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/system/host.hpp"

namespace {

DWORD WINAPI load(void* library) {
    LoadLibraryW(static_cast<const wchar_t*>(library));
    return 0;
}

}  // namespace

int main() {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto dir = qv::platform::executable_dir();
    if (entered == nullptr || !dir) return 3;
    SetEnvironmentVariableW(L"QV_HELD_LOADER_EVENT", std::to_wstring(reinterpret_cast<ULONG_PTR>(entered)).c_str());
    static const std::wstring library = (*dir / "qv-held-loader.dll").native();
    HANDLE loader = CreateThread(nullptr, 0, load, const_cast<wchar_t*>(library.c_str()), 0, nullptr);
    // Past this the loader lock stays taken; a minute is far more than a load takes.
    if (loader == nullptr || WaitForSingleObject(entered, 60'000) != WAIT_OBJECT_0) return 3;
    std::fputs("ending\n", stdout);
    qv::platform::end_process(7);
}
