/*
 * Names threads and starts them on Windows with a chosen stack size. Both start functions go
 * through create_thread: start_detached hands a heap-allocated Start to trampoline, which names
 * the new thread before running the function, while run_with_stack lends its own function to
 * run_fn and waits for the end. A thread that cannot be created is reported as error text; an
 * empty optional means success.
 */
#include <memory>

#include "platform/system/thread.hpp"
#include "platform/system/thread_os.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {
namespace {

// SetThreadDescription and GetThreadDescription came with Windows 10 (1607); looked up at run time
// so that older systems run, unnamed.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Fn>
Fn kernel_function(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

struct Start {
    std::string name;
    std::function<void()> fn;
};

DWORD WINAPI run_fn(void* raw) {
    (*static_cast<std::function<void()>*>(raw))();
    return 0;
}

// Takes ownership of the Start from start_detached, so the name and the function are freed once
// the function returns.
DWORD WINAPI trampoline(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    set_current_thread_name(start->name);
    start->fn();
    return 0;
}

// The stack size is the reservation, as a thread's stack size means elsewhere.
HANDLE create_thread(std::size_t stack_size, LPTHREAD_START_ROUTINE body, void* arg) {
    // Without the flag Windows would take the size as the initial commit. Zero selects the
    // executable's default.
    return CreateThread(nullptr, stack_size, body, arg, stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0,
                        nullptr);
}

}  // namespace

void detail::set_os_thread_name(std::string_view name) {
    static const auto set = kernel_function<SetDescription>("SetThreadDescription");
    if (set != nullptr) set(GetCurrentThread(), win::widen(name).c_str());
}

std::string os_thread_name() {
    static const auto get = kernel_function<GetDescription>("GetThreadDescription");
    if (get == nullptr) return {};
    PWSTR text = nullptr;
    if (FAILED(get(GetCurrentThread(), &text)) || text == nullptr) return {};
    std::string out = win::narrow_lossy(text);
    // The system allocated the text, and the caller has to free it.
    LocalFree(text);
    return out;
}

std::optional<std::string> start_detached(std::string name, std::function<void()> fn, ThreadOptions options) {
    auto* start = new Start{std::move(name), std::move(fn)};
    HANDLE h = create_thread(options.stack_size, trampoline, start);
    if (h == nullptr) {
        // Read before the delete, which could change the last error. No thread took the Start, so
        // it is still owned here.
        const DWORD error = GetLastError();
        delete start;
        return win::error_text(error);
    }
    CloseHandle(h);
    return std::nullopt;
}

std::optional<std::string> run_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
    // The thread borrows fn from this stack frame, which the unlimited wait below keeps alive
    // until the thread has ended.
    HANDLE h = create_thread(stack_bytes, run_fn, &fn);
    if (h == nullptr) return win::error_text(GetLastError());
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return std::nullopt;
}

}  // namespace qv::platform
