/*
 * The application context is built from the fixture's assets and icon, and its product, window and
 * package values are compared with fixed literals. The permission tables are checked by total
 * counts and by sample commands for the "main" window, so a changed manifest or grant needs a
 * matching change here. Further tests cover the icon's shape and pixels, the refusal to run under
 * automation and the version parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/context.hpp"
#include "fixture.hpp"
#if !defined(_WIN32)
#include "platform/webview/shell.hpp"
#endif

namespace qv::app {
namespace {

TEST(AppContext, ProductWindowAndPolicy) {
    const auto ctx = build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon());
    EXPECT_EQ(ctx.config.product_name, "Quarnvale Desktop");
    EXPECT_EQ(ctx.config.identifier, "com.torvelin42.quarnvale");
    EXPECT_EQ(ctx.config.csp.size(), 112u);
    EXPECT_EQ(ctx.config.dev_url, "http://localhost:1420/");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Quarnvale Desktop");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 620);
    EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.closable);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.incognito || w.always_on_top);
    EXPECT_EQ(w.start_page, "index.html");
    EXPECT_EQ(ctx.package.version.text(), "1.3.5");
    EXPECT_EQ(ctx.package.package_name, "quarnvale-desktop");
    EXPECT_EQ(ctx.default_icon.rgba.size(), 1024u);
    EXPECT_NE(ctx.assets.find("/index.html"), nullptr);
}

TEST(AppContext, DefaultIconIsTheDecodedArtwork) {
    const auto icon = shell_fixture::default_window_icon();
    ASSERT_EQ(icon.rgba.size(), 1024u);
    // Transparent corner, opaque cyan centre.
    EXPECT_EQ(icon.rgba[3], 0);
    // Row 8, column 8 of a 16-pixel-wide image with four bytes per pixel starts at byte 544. Red
    // is at 544, blue at 546 and alpha at 547; little red with strong blue fits cyan.
    const std::size_t centre = (8 * 16 + 8) * 4;
    EXPECT_EQ(icon.rgba[centre + 3], 255);
    EXPECT_LT(icon.rgba[centre], 40);
    EXPECT_GT(icon.rgba[centre + 2], 180);
}

TEST(AppContext, RefusesAnIconOfTheWrongShape) {
    // A 16 by 16 RGBA icon needs 16 * 16 * 4 = 1024 bytes, so 1000 does not fit the stated size.
    webview::Icon bad{16, 16, std::vector<std::uint8_t>(1000)};
    EXPECT_THROW(build_app_context({}, bad), std::runtime_error);
}

// Of the 163 commands declared in the ten manifests, 92 are granted to "main".
TEST(Permissions, GrantedSetForMain) {
    const auto t = builtin_permission_tables();
    std::size_t commands = 0;
    for (const auto& m : t.manifests) commands += m.commands.size();
    EXPECT_EQ(t.manifests.size(), 10u);
    EXPECT_EQ(commands, 163u);
    EXPECT_EQ(t.resolved.at("main").size(), 92u);
    struct Case {
        const char* cmd;
        bool allowed;
    } cases[] = {
        {"event|listen", true},        {"event|unlisten", true},       {"window|title", true},
        {"window|toggle_maximize", true}, {"window|inner_size", true},  {"app|version", true},
        {"webview|toggle_devtools", true}, {"window|set_title", false}, {"window|set_size", false},
        {"window|close", false},       {"window|create", false},       {"window|maximize", false},
        {"app|show", false},           {"app|default_window_icon", false}, {"webview|webview_close", false},
    };
    for (const auto& c : cases) {
        // A denied command must still be known, which separates a refusal from a name that does
        // not exist. Grants belong to a window label, so "other" is allowed none of these.
        EXPECT_TRUE(t.known(c.cmd)) << c.cmd;
        EXPECT_EQ(t.allows("main", c.cmd), c.allowed) << c.cmd;
        EXPECT_FALSE(t.allows("other", c.cmd)) << c.cmd;
    }
}

#if !defined(_WIN32)  // the window's shell, which the Windows build does not have
TEST(ShellSettings, TheProgramsShellCannotBeDriven) {
    // The shell that the program links ignores the test switch and refuses a request for automation.
    ::setenv("QUARNVALE_TEST_AUTOMATION", "1", 1);
    // The settings are read while the variable is set. It is removed straight afterwards so that
    // later tests in the same process do not see it.
    const auto defaults = webview::default_shell_settings();
    ::unsetenv("QUARNVALE_TEST_AUTOMATION");
    EXPECT_FALSE(defaults.automation);
    webview::ShellSettings asked;
    asked.automation = true;
    // The refusal must come back as an error from run before any event is delivered, so the
    // callback fails the test if it is ever called.
    auto error = webview::ShellBuilder(asked).run(
        build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon()),
        [](webview::RunEvent, webview::ShellControl&) { ADD_FAILURE() << "the window opened"; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "this build of the window cannot be driven by WebDriver");
}
#endif

TEST(SemVer, Parsing) {
    EXPECT_EQ(webview::parse_semver("1.3.5")->text(), "1.3.5");
    // Exactly three numeric parts are required. The rejected texts have too few or too many parts,
    // an empty part, letters, a hyphen with nothing after it, or a leading space or sign.
    for (const char* bad : {"", "1.3", "1.3.5.0", "1..5", "a.b.c", "1.3.5-", " 1.3.5", "-1.3.5"}) {
        EXPECT_FALSE(webview::parse_semver(bad)) << bad;
    }
}

}  // namespace
}  // namespace qv::app
