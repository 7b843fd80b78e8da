// The system libraries that are not among those Windows always takes from its own folder
// (crypt32.dll and bcrypt.dll, which the statically linked TLS and transfer libraries call) are
// delay-loaded: the link gives them delay-import tables, and this hook loads each one from the
// system folder alone when its first function is called, never from the executable's folder, the
// current folder or PATH, whatever the program's own search settings.
#include <windows.h>
#include <delayimp.h>

namespace {

FARPROC WINAPI load_from_system_folder(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr) return nullptr;
    return reinterpret_cast<FARPROC>(LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = load_from_system_folder;
}
