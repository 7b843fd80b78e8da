// The window shell over WebKitGTK: one window, the embedded assets on our own scheme, the host bridge
// and events from native code. Everything GTK lives in shell.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/invocation.hpp"
#include "platform/webview/app_context.hpp"
#include "platform/webview/origin.hpp"

namespace qv::webview {

struct ShellError {
    std::string description;
};

// What a run-event callback may do with the running shell; valid only during the callback.
class ShellControl {
public:
    virtual ~ShellControl() = default;
    // Runs `body` as an async function in the page's top frame; `done` gets its JSON result or an error.
    virtual void call_page_function(const std::string& body,
                                    std::function<void(bool ok, std::string json_or_error)> done) = 0;
    virtual void load_uri(const std::string& uri) = 0;
    virtual std::string current_uri() const = 0;
    virtual std::shared_ptr<commands::AppHandle> app() = 0;
    virtual void quit() = 0;
};

enum class RunEvent { Ready, PageLoaded, Exit };

using RunEventFn = std::function<void(RunEvent, ShellControl&)>;

struct ShellSettings {
    bool dev_build = false;   // loads the development URL and turns developer tools on
    bool automation = false;  // lets WebKit's WebDriver drive the window; only the shell built for tests has it
    std::string data_dir;     // website data (local storage); empty: the per-user data folder
};

// The defaults: dev_build from the build; automation only in the shell built for tests
// (QV_TEST_AUTOMATION), and there only when QUARNVALE_TEST_AUTOMATION is "1".
ShellSettings default_shell_settings();

class ShellBuilder {
public:
    ShellBuilder();
    explicit ShellBuilder(ShellSettings settings);
    ShellBuilder& invoke_handler(commands::InvokeHandler handler);
    ShellBuilder& settings(ShellSettings settings);

    // Creates the window "main" from the context and runs the event loop on the calling thread until
    // the window closes.
    std::optional<ShellError> run(AppContext context, RunEventFn on_event);

private:
    ShellSettings settings_;
    commands::InvokeHandler handler_;
};

// The script injected at document start into the top frame of our own pages. `token` ties its posts to
// this injection, so a frame without the script cannot speak for the page.
std::string host_script(const std::string& handler_name, const std::string& token);

}  // namespace qv::webview
