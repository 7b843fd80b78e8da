/* A library whose entry point, once it has set the event whose handle value (in the loading
   process) QV_HELD_LOADER_EVENT holds, never returns: the thread that loads it holds the loader
   lock for good, as a thread stopped in the middle of a library's work would. */
#include <windows.h>

#include <stdlib.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)self;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        char text[32];
        const DWORD n = GetEnvironmentVariableA("QV_HELD_LOADER_EVENT", text, sizeof text);
        if (n > 0 && n < sizeof text) SetEvent((HANDLE)(ULONG_PTR)strtoull(text, NULL, 10));
        for (;;) Sleep(INFINITE);
    }
    return TRUE;
}
