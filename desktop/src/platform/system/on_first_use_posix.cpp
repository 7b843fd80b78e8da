/*
 * Opens a shared library at the first request for one of its functions and looks names up in the
 * handle kept from then on.
 */
#include "platform/system/on_first_use.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace qv::platform {

void* first_use_symbol(const FirstUseLibrary& library, const char* name) {
    static std::mutex mu;
    static std::map<std::string, void*>* opened = new std::map<std::string, void*>;  // never closed
    void* handle = nullptr;
    {
        // Held across dlopen, so threads that ask at once open the library one time.
        const std::lock_guard lock(mu);
        auto it = opened->find(library.soname);
        if (it == opened->end()) {
            // Local: the stand-ins, not the library, provide these names to the rest of the program.
            handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* why = dlerror();
                std::fprintf(stderr, "load %s: %s\n", library.soname, why != nullptr ? why : "unknown error");
            }
            // A failed open is stored as null too, so later calls neither retry nor report it
            // again.
            it = opened->emplace(library.soname, handle).first;
        }
        handle = it->second;
    }
    if (handle == nullptr) return nullptr;
    void* fn = dlsym(handle, name);
    if (fn == nullptr) std::fprintf(stderr, "load %s: no function %s\n", library.soname, name);
    return fn;
}

}  // namespace qv::platform
