/*
 * Checks which local URLs are accepted for the viewer and the forwarder, and how a URL is handed
 * to the system's browser opener. The URL checks are table driven: each returns an empty optional
 * for an accepted URL and a fixed refusal text otherwise. The browser tests put a temporary
 * directory on PATH, so the opener that gets found is a stub script or nothing at all. PATH
 * belongs to the whole process, so the fixture saves it before each test and puts it back
 * afterwards.
 */
#include "commands/urls.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

namespace qv::commands {
namespace {

struct UrlCase {
    const char* url;
    bool accepted;
};

// The rows pin both ends of the port range: 1 and 65535 pass, 0 and 65536 do not. Signs, spaces
// and leading zeros are refused too, so 6080 passes while 06080 and +6080 fail, and the overlong
// row has a number too big for 32 bits.
TEST(ViewerUrl, OnlyTheExactLoopbackNoVncFormPasses) {
    const UrlCase cases[] = {
        {"http://127.0.0.1:1/vnc.html", true},
        {"http://127.0.0.1:65535/vnc.html", true},
        {"http://127.0.0.1:6080/vnc.html", true},
        {"http://127.0.0.1:0/vnc.html", false},
        {"http://127.0.0.1:65536/vnc.html", false},
        {"http://127.0.0.1:099999999999/vnc.html", false},
        {"http://127.0.0.1:06080/vnc.html", false},
        {"http://127.0.0.1:+6080/vnc.html", false},
        {"http://127.0.0.1:-6080/vnc.html", false},
        {"http://127.0.0.1:+/vnc.html", false},
        {"http://127.0.0.1:/vnc.html", false},
        {"http://127.0.0.1:6080/vnc.html?x=1", false},
        {"http://127.0.0.1:6080/vnc.html#f", false},
        {"http://127.0.0.1:6080/vnc.html/more", false},
        {"http://127.0.0.1:6080/", false},
        {"http://127.0.0.1:6080", false},
        {"http://127.0.0.1: 6080/vnc.html", false},
        {"http://localhost:6080/vnc.html", false},
        {"HTTP://127.0.0.1:6080/vnc.html", false},
        {"https://127.0.0.1:6080/vnc.html", false},
        {"http://127.0.0.1:", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_viewer_url(c.url);
        EXPECT_EQ(!r.has_value(), c.accepted) << c.url;
        if (r) {
            EXPECT_EQ(*r, kViewerUrlRefusal);
        }
    }
}

TEST(ForwarderUrl, PageAndWebSocketForms) {
    const struct {
        const char* url;
        ForwarderForm form;
        bool accepted;
    } cases[] = {
        {"http://127.0.0.1:1/", ForwarderForm::Page, true},
        {"http://127.0.0.1:7000/", ForwarderForm::Page, true},
        {"http://127.0.0.1:65535/", ForwarderForm::Page, true},
        {"http://127.0.0.1:7000", ForwarderForm::Page, false},
        {"http://127.0.0.1:7000/x", ForwarderForm::Page, false},
        {"http://127.0.0.1:7000//", ForwarderForm::Page, false},
        {"http://127.0.0.1:07000/", ForwarderForm::Page, false},
        {"http://127.0.0.1:0/", ForwarderForm::Page, false},
        {"http://127.0.0.1:/", ForwarderForm::Page, false},
        {"ws://127.0.0.1:7000/", ForwarderForm::Page, false},
        {"ws://127.0.0.1:7000/", ForwarderForm::WebSocket, true},
        {"ws://127.0.0.1:6113/", ForwarderForm::WebSocket, true},
        {"wss://127.0.0.1:7000/", ForwarderForm::WebSocket, false},
        {"ws://127.0.0.1:7000", ForwarderForm::WebSocket, false},
        {"ws://127.0.0.1:", ForwarderForm::WebSocket, false},
        {"ws://127.0.0.1:+7000/", ForwarderForm::WebSocket, false},
        {"ws://localhost:7000/", ForwarderForm::WebSocket, false},
        {"http://127.0.0.1:7000/", ForwarderForm::WebSocket, false},
    };
    for (const auto& c : cases) {
        auto r = check_forwarder_url(c.url, c.form);
        EXPECT_EQ(!r.has_value(), c.accepted) << c.url;
        if (r) {
            // The expected text follows the form asked for, not the URL's scheme, so a ws URL
            // checked as Page must give the page refusal.
            EXPECT_EQ(*r, c.form == ForwarderForm::Page ? kForwarderPageUrlRefusal : kForwarderWsUrlRefusal) << c.url;
        }
    }
}

}  // namespace
}  // namespace qv::commands

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::commands {
namespace {

class BrowserTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::string saved_path;
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and dir
        // is set only after it succeeds.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-browser-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Copied into a string because a later setenv may invalidate the pointer from getenv.
        if (const char* p = std::getenv("PATH")) saved_path = p;
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        std::filesystem::remove_all(dir);
    }
};

TEST_F(BrowserTest, StartsTheOpenerWithTheUrlAsOneArgument) {
    const auto log = dir / "args.log";
    {
        std::ofstream script(dir / "xdg-open");
        // The stub writes one line per argument, so a URL split in two would leave two lines and
        // fail the comparison. Appending also makes a second start show up.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
    }
    ::chmod((dir / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(open_in_system_browser("http://127.0.0.1:6080/vnc.html"), std::nullopt);
    // The opener is not waited for: its line is looked for until it is there.
    std::string got;
    // A missing or half-written log does not end in a newline, so polling goes on. Each try
    // replaces the earlier text.
    qv::peers::eventually([&] {
        std::ifstream in(log);
        got.assign(std::istreambuf_iterator<char>(in), {});
        return got.ends_with('\n');
    });
    EXPECT_EQ(got, "http://127.0.0.1:6080/vnc.html\n");
}

// PATH names only the empty temporary directory, so no opener is found even on a machine that has
// xdg-open installed.
TEST_F(BrowserTest, MissingOpenerAnswersTheFixedText) {
    ::setenv("PATH", dir.c_str(), 1);
    EXPECT_EQ(open_in_system_browser("http://127.0.0.1:6080/vnc.html"), std::string(kBrowserFailure));
}

}  // namespace
}  // namespace qv::commands
