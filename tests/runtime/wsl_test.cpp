/*
 * Checks how the WSL adapter runs wsl.exe and interprets what comes back, from raw bytes up to
 * distro state, start and keepalive. The decoding, naming and listing tests call pure functions on
 * tables of cases. The others put a FakeWslEnv in place, give it a JSON script of rules that pair
 * an argument list with responses, call the adapter, then compare the result with the calls the
 * fake recorded. The script, the distro variable and any replacement clock have to be set before
 * the adapter is called. Scaled clocks stretch or shrink deadlines, while virtual ones record the
 * pauses so that they can be asserted.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "adapter/runtime/wsl.hpp"
#include "fake_wsl_env.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/process.hpp"

namespace pf = qv::platform;
namespace rt = qv::runtime;
using namespace std::chrono_literals;
using qv::peers::FakeWslEnv;
using qv::peers::ScopedEnv;
using qv::peers::WslProgram;
using rt::WslState;

namespace {

const std::string kListArgs = R"(["--list","--verbose"])";

// Builds a script with one rule and one response. The extra pair of braces around the response
// matters: it makes "responses" an array holding one object, where one pair fewer would make it
// the object itself. UTF-16LE is the default encoding, so callers that don't name one also
// exercise the decoder.
std::string listing_rule(const std::string& stdout_text, const std::string& encoding = "utf16le", int delay_ms = 0) {
    nlohmann::json rule = {{"args", {"--list", "--verbose"}},
                           {"responses", {{{"stdout", stdout_text}, {"stdout_encoding", encoding}, {"delay_ms", delay_ms}}}}};
    return nlohmann::json{{"rules", {rule}}}.dump();
}

// The distro is started by running the command "true" inside it, so the rule is keyed on that
// whole argument list, name included. The responses are an array answered in order, one per
// attempt, which is how the retry test gives the second attempt a different outcome.
std::string start_rule(const nlohmann::json& responses, const std::string& distro = "quarnvale-ubuntu") {
    nlohmann::json rule = {{"args", {"-d", distro, "--", "true"}}, {"responses", responses}};
    return nlohmann::json{{"rules", {rule}}}.dump();
}

}  // namespace

// Input that fails the UTF-16 test is read as UTF-8 instead: NULs survive and an invalid byte
// turns into U+FFFD, so "bad\xFF" ends in EF BF BD. In the surrogate pair case the units are D83D
// and DE00, and 0x10000 + (0x3D << 10) + 0x200 gives 0x1F600.
TEST(WslDecode, PicksUtf16ForWslOutputInAnyLanguage) {
    using namespace std::string_literals;
    // The s suffix is needed for the embedded NULs: a plain literal would convert up to the first
    // NUL, leaving "a" from "a\0b\0". Where a hex escape is followed by a letter that is also a
    // hex digit, as in "\xFE" "a", the literal is split so that the letter isn't taken into the
    // escape.
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"a\0b\0"s, "ab"},
        {"\xE9\0t\0"s, "\xC3\xA9t"},                 // U+00E9 as UTF-16LE
        // Headers above U+00FF: Cyrillic, Japanese, and a character outside the BMP as a pair.
        {"\x18\x04\x1C\x04\x2F\x04 \0"s, "\xD0\x98\xD0\x9C\xD0\xAF "},  // "ИМЯ "
        {"\x0D\x54\x4D\x52\n\0"s, "\xE5\x90\x8D\xE5\x89\x8D\n"},        // "名前\n"
        {"\x3D\xD8\x00\xDE!\0"s, "\xF0\x9F\x98\x80!"},                   // U+1F600 "!"
        {"\xE5\x90\x8D\xE5\x89\x8D"s, "\xE5\x90\x8D\xE5\x89\x8D"},     // UTF-8 "名前": no unit below U+0100
        {"\x00\xDE!\0"s, "\0\xEF\xBF\xBD!\0"s},                              // a lone surrogate: not UTF-16
        {"a\0\0\0b\0"s, "a\0\0\0b\0"s},                                 // U+0000: not UTF-16
        {"a\0"s, "a\0"s},                            // too short: UTF-8, the NUL stays
        {"a\0b\0c"s, "a\0b\0c"s},                    // odd count
        {"\xFF\xFE" "a\0"s, "\xEF\xBF\xBD\xEF\xBF\xBD" "a\0"s},  // a byte-order mark is not a listing
        {"\0a\0b"s, "\0a\0b"s},                      // big-endian order
        {"plain text"s, "plain text"},
        {"bad\xFF"s, "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::decode_wsl_output(c.bytes), c.text);
}

// An unset, empty or blank value gives the default name, and other values are trimmed before they
// are checked. The length limit is tested on both sides: 64 characters pass, 65 are refused. A
// dash or underscore may appear inside a name but not at its start.
TEST(WslDistroName, TrimsDefaultsAndRefuses) {
    struct Case {
        std::optional<std::string> value;
        const char* name;  // nullptr: refused
    } cases[] = {
        {std::nullopt, "quarnvale-ubuntu"},
        {"", "quarnvale-ubuntu"},
        {"   ", "quarnvale-ubuntu"},
        {"  My_Distro.2-x \n", "My_Distro.2-x"},
        {std::string(64, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {std::string(65, 'a'), nullptr},
        {"-leading", nullptr},
        {"_leading", nullptr},
        {"two words", nullptr},
        {"caf\xC3\xA9", nullptr},
        {"semi;colon", nullptr},
    };
    for (const auto& c : cases) {
        auto r = rt::wsl_distro_name(c.value);
        if (c.name) {
            // The value may be unset here, hence the fallback text in the failure message.
            ASSERT_TRUE(r) << c.value.value_or("<unset>");
            EXPECT_EQ(*r, c.name);
        } else {
            // Dereferencing the value is valid only because each refused case has one; a refused
            // case with std::nullopt would need the fallback used above.
            ASSERT_FALSE(r) << *c.value;
            EXPECT_EQ(qv::service_error_text(r.error()),
                      "invalid input: WSL distro name must be a short alphanumeric token");
        }
    }
}

// The first line that decides wins, be it the distro's row or a state line: "State : Running"
// above a Stopped row gives Running. Leading stars and no-break spaces are skipped, and the name
// must match as a whole word, so quarnvale-ubuntu2 isn't taken for quarnvale-ubuntu. A row whose
// state word isn't recognised, such as Installing, gives Unknown.
TEST(WslListing, FindsTheDistroRowOrAStateLine) {
    const std::string d = "quarnvale-ubuntu";
    struct Case {
        std::string listing;
        WslState state;
    } cases[] = {
        {"  NAME              STATE    VERSION\r\n* quarnvale-ubuntu  Running  2\r\n", WslState::Running},
        {"  NAME STATE VERSION\n  quarnvale-ubuntu Stopped 2\n", WslState::Stopped},
        {"* quarnvale-ubuntu STOPPED 2", WslState::Stopped},
        {"**quarnvale-ubuntu running", WslState::Running},
        {"  quarnvale-ubuntu Installing 2\n", WslState::Unknown},
        {"  Ubuntu Running 2\n", WslState::Unknown},
        {"", WslState::Unknown},
        {"State : Running\n  quarnvale-ubuntu Stopped 2\n", WslState::Running},
        // A row ending in the name is skipped, state line included; the next line decides.
        {"state: quarnvale-ubuntu\nstate: stopped\n", WslState::Stopped},
        {"  other quarnvale-ubuntu\n  quarnvale-ubuntu Running\n", WslState::Running},
        // wsl.exe takes distro names in any case of their ASCII letters.
        {"  Quarnvale-Ubuntu Running 2\n", WslState::Running},
        {"* QUARNVALE-UBUNTU Stopped 2\n", WslState::Stopped},
        {"state: QUARNVALE-UBUNTU\nstate: stopped\n", WslState::Stopped},
        {"  quarnvale-ubuntu2 Running 2\n", WslState::Unknown},
        {"\xC2\xA0quarnvale-ubuntu\xC2\xA0Running\n", WslState::Running},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::parse_wsl_listing(c.listing, d), c.state) << c.listing;
}

TEST(WslState, ReadsTheUtf16ListingOfTheConfiguredDistro) {
    FakeWslEnv wsl;
    // Unsets the variable so that a value from the machine running the test can't replace the
    // default distro.
    ScopedEnv distro("QUARNVALE_WSL_DISTRO", std::nullopt);
    wsl.set_script(listing_rule("  NAME                STATE           VERSION\r\n"
                                "* quarnvale-ubuntu    Stopped         2\r\n"
                                "  Ubuntu              Running         2\r\n"));
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, WslState::Stopped}));
    // One state query means one run of wsl.exe.
    EXPECT_EQ(wsl.calls(), (std::vector<std::vector<std::string>>{{"--list", "--verbose"}}));

    // The same listing now answers for another row: the name is trimmed to "Ubuntu", whose row
    // says Running. The variable is read again on each query, so no name is remembered from the
    // call before.
    ScopedEnv other("QUARNVALE_WSL_DISTRO", " Ubuntu ");
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, WslState::Running}));
    ScopedEnv capitals("QUARNVALE_WSL_DISTRO", "QUARNVALE-Ubuntu");
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, WslState::Stopped}));
}

// The distro is found by its name, so translated column titles don't matter. The state word is
// matched in English only: the translated one leaves the distro present, with state Unknown.
TEST(WslState, LocalizedListingsStillShowTheDistro) {
    FakeWslEnv wsl;
    ScopedEnv distro("QUARNVALE_WSL_DISTRO", std::nullopt);
    struct Case {
        const char* header;  // wsl.exe's column titles in the display language
        const char* state;   // the state word, sometimes translated as well
        WslState expected;
    } cases[] = {
        {"  \xD0\x98\xD0\x9C\xD0\xAF   \xD0\xA1\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x9E\xD0\xAF\xD0\x9D\xD0\x98\xD0\x95   "
         "\xD0\x92\xD0\x95\xD0\xA0\xD0\xA1\xD0\x98\xD0\xAF",
         "Running", WslState::Running},  // ИМЯ СОСТОЯНИЕ ВЕРСИЯ
        {"  \xE5\x90\x8D\xE5\x89\x8D   \xE7\x8A\xB6\xE6\x85\x8B   \xE3\x83\x90\xE3\x83\xBC\xE3\x82\xB8\xE3\x83\xA7\xE3\x83\xB3",
         "Stopped", WslState::Stopped},  // 名前 状態 バージョン
        {"  \xE5\x90\x8D\xE7\xA7\xB0   \xE7\x8A\xB6\xE6\x80\x81   \xE7\x89\x88\xE6\x9C\xAC",
         "\xE6\xAD\xA3\xE5\x9C\xA8\xE8\xBF\x90\xE8\xA1\x8C", WslState::Unknown},  // 名称 状态 版本, 正在运行
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        wsl.set_script(listing_rule(std::string(c.header) + "\r\n* quarnvale-ubuntu    " + c.state + "    2\r\n"));
        EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, c.expected}));
    }
}

// The first member stays true because wsl.exe did run; exit code 255 doesn't make WSL absent. The
// state is Unknown since no line of the output names the distro.
TEST(WslState, NonZeroExitIsIgnoredAndAMissingRowIsUnknown) {
    FakeWslEnv wsl;
    nlohmann::json rule = {{"args", {"--list", "--verbose"}},
                           {"responses", {{{"stdout", "no distros\n"}, {"exit", 255}}}}};
    wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, WslState::Unknown}));
}

TEST(WslState, BadNameOrMissingWslMeansAbsent) {
    FakeWslEnv wsl;
    // The script would answer Running, so an absent result below can't be owed to the listing.
    wsl.set_script(listing_rule("* quarnvale-ubuntu Running 2\n"));
    {
        // Kept in its own block so that the bad name is gone before the missing program is tried;
        // otherwise the name alone would explain the second result.
        ScopedEnv bad("QUARNVALE_WSL_DISTRO", "-bad");
        EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{false, WslState::Unknown}));
        // The name is checked before anything is launched.
        EXPECT_TRUE(wsl.calls().empty());
    }
    wsl.remove_program();
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{false, WslState::Unknown}));
}

TEST(WslState, SlowListingCountsAsStoppingAndIsKilled) {
    FakeWslEnv wsl;
    wsl.set_script(listing_rule("* quarnvale-ubuntu Running 2\n", "utf16le", 20000));
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.1));  // the 2 s deadline is 0.2 s
    // Measured on the real clock, not the scaled one. The 5 s limit leaves ample room above the
    // 0.2 s deadline yet stays well below the 20 s delay, so waiting for the listing to arrive
    // would fail the test.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, WslState::Stopping}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WslState, ReadsTheListingToItsEndAfterWslExits) {
    // The distro's row comes from a helper that shares wsl.exe's output, after wsl.exe has exited.
    FakeWslEnv wsl;
    ScopedEnv distro("QUARNVALE_WSL_DISTRO", std::nullopt);
    // The first write holds only the header and another distro. A reader that stopped when the
    // process exited would report Unknown; the Stopped row follows 200 ms later.
    nlohmann::json response = {
        {"stdout", "  NAME STATE VERSION\r\n  Ubuntu Running 2\r\n"}, {"stdout_encoding", "utf16le"},
        {"after_exit", {{"stdout", "* quarnvale-ubuntu Stopped 2\r\n"}, {"stdout_encoding", "utf16le"}, {"delay_ms", 200}}}};
    nlohmann::json rule = {{"args", {"--list", "--verbose"}}, {"responses", {response}}};
    wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
    pf::ScopedClock slow(std::make_shared<pf::ScaledClock>(10));  // the 2 s deadline is 20 s, far past the helper's write
    EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, WslState::Stopped}));
}

TEST(WslRun, OutputHeldOpenPastTheDeadlineIsCut) {
    // wsl.exe has exited; its helper holds both streams for as long as anyone reads them.
    FakeWslEnv wsl;
    nlohmann::json response = {{"stdout", "o"}, {"stderr", "e"}, {"exit", 1}, {"after_exit", {{"delay_ms", 3600000}}}};
    nlohmann::json rule = {{"args", {"x"}}, {"responses", {response}}};
    wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
    // The helper's hour of holding the streams is far past the deadline of 2. Since wsl.exe itself
    // has exited, the result is still an output with its exit code and the text read so far, not
    // an error; the cut flags tell that the end of each stream was not reached.
    auto r = rt::run_wsl({"x"}, 2);
    ASSERT_TRUE(std::holds_alternative<rt::WslOutput>(r));
    const auto& out = std::get<rt::WslOutput>(r);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "o");
    EXPECT_EQ(out.err, "e");
    EXPECT_TRUE(out.out_cut);
    EXPECT_TRUE(out.err_cut);
}

// A non-zero exit is an ordinary output that the caller has to judge by its code. The error
// alternative is for a program that could not be run.
TEST(WslRun, ReportsOutcomesWithTheirTexts) {
    FakeWslEnv wsl;
    nlohmann::json rule = {{"args", {"x"}}, {"responses", {{{"stdout", "o"}, {"stderr", "e"}, {"exit", 4}}}}};
    wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
    auto r = rt::run_wsl({"x"}, 5);
    ASSERT_TRUE(std::holds_alternative<rt::WslOutput>(r));
    EXPECT_EQ(std::get<rt::WslOutput>(r).out, "o");
    EXPECT_EQ(std::get<rt::WslOutput>(r).err, "e");
    EXPECT_EQ(std::get<rt::WslOutput>(r).exit_code, 4);

    wsl.remove_program();
    auto missing = rt::run_wsl({"x"}, 5);
    ASSERT_TRUE(std::holds_alternative<qv::ServiceError>(missing));
    EXPECT_EQ(qv::service_error_text(std::get<qv::ServiceError>(missing)),
              "WSL is unavailable: wsl is not installed on this host");
}

TEST(WslRun, TellsAMissingWslFromOneThatCannotStart) {
    // Either way WSL counts as absent for the state and the start; only the text differs.
    if (!FakeWslEnv::can_set_program()) GTEST_SKIP() << "wsl.exe can be changed only in a prefix of this program's own";
    FakeWslEnv wsl;
    wsl.set_script(listing_rule("* quarnvale-ubuntu Running 2\n"));
    struct Case {
        WslProgram program;
        const char* text;
    } cases[] = {
        {WslProgram::Missing, "wsl is not installed on this host"},
        {WslProgram::Folder, "wsl could not be started on this host"},
        {WslProgram::NotAProgram, "wsl could not be started on this host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A folder or a file that isn't a program in the place of wsl.exe must give the "could not
        // be started" text, and only a missing one "not installed". The start passes the same
        // error on unchanged, while the state query reduces it to absent.
        wsl.set_program(c.program);
        auto r = rt::run_wsl({"--list", "--verbose"}, 5);
        ASSERT_TRUE(std::holds_alternative<qv::ServiceError>(r));
        EXPECT_EQ(std::get<qv::ServiceError>(r), qv::ServiceError::wsl_unavailable(c.text));
        EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{false, WslState::Unknown}));
        auto started = rt::start_wsl_distro();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), qv::ServiceError::wsl_unavailable(c.text));
    }
    EXPECT_TRUE(wsl.calls().empty());
}

TEST(WslRun, KeepsTheBeginningOfALongListingAndSaysItIsCut) {
    FakeWslEnv wsl;
    ScopedEnv distro("QUARNVALE_WSL_DISTRO", std::nullopt);
    const std::string row = "* quarnvale-ubuntu Stopped 2\r\n";
    const std::string other = "  other-distro-with-a-long-name Running 2\r\n";
    // Enough copies to go past what is kept, two bytes to a character.
    const auto past_bound = [](const std::string& text) { return pf::kKeptOutputBytes / (2 * text.size()) + 1; };
    // These rows alone exceed the bound, so a row placed after them falls wholly in the part that
    // is dropped. That case is the one that shows the beginning is kept and not the end.
    std::string others;
    for (std::size_t i = 0; i < past_bound(other); ++i) others += other;
    struct Case {
        const char* what;
        nlohmann::json response;
        bool cut;
        WslState state;
    } cases[] = {
        {"short", {{"stdout", row}, {"stdout_encoding", "utf16le"}}, false, WslState::Stopped},
        {"repeated past what is kept",
         {{"stdout", row + other}, {"stdout_repeat", past_bound(row + other)}, {"stdout_encoding", "utf16le"}}, true,
         WslState::Stopped},
        {"the row past what is kept", {{"stdout", others + row}, {"stdout_encoding", "utf16le"}}, true, WslState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json rule = {{"args", {"--list", "--verbose"}}, {"responses", {c.response}}};
        wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
        auto r = rt::run_wsl({"--list", "--verbose"}, 60);
        ASSERT_TRUE(std::holds_alternative<rt::WslOutput>(r));
        const auto& out = std::get<rt::WslOutput>(r);
        EXPECT_EQ(out.out_cut, c.cut);
        EXPECT_FALSE(out.err_cut);
        // The size counts raw UTF-16 bytes, as run_wsl leaves decoding to its caller: the 30
        // characters of the short case come back as 60 bytes.
        EXPECT_EQ(out.out.size(), c.cut ? pf::kKeptOutputBytes : 2 * row.size());
        // The state query's 2 s deadline is a minute here: printing megabytes takes the stand-in
        // its time, most of all on a busy machine.
        pf::ScopedClock slow(std::make_shared<pf::ScaledClock>(30));
        EXPECT_EQ(rt::wsl_distro_state(), (rt::WslDistroState{true, c.state}));
    }
}

TEST(WslStart, SucceedsOnExitZero) {
    FakeWslEnv wsl;
    wsl.set_script(start_rule({{{"exit", 0}}}));
    EXPECT_TRUE(rt::start_wsl_distro());
    EXPECT_EQ(wsl.calls(), (std::vector<std::vector<std::string>>{{"-d", "quarnvale-ubuntu", "--", "true"}}));
}

// The marker is found anywhere in stderr and in either case: the first script triggers the retry
// with lower case inside a longer message, the second with capitals alone.
TEST(WslStart, RetriesOnceAfterThirtySecondsWhenTheDistroIsNotFound) {
    FakeWslEnv wsl;
    auto vc = std::make_shared<pf::VirtualClock>();
    pf::ScopedClock use(vc);
    wsl.set_script(start_rule({{{"stderr", "Error code: Wsl/Service/distro_not_found"}, {"exit", 1}},
                               {{"stderr", "still DISTRO_NOT_FOUND"}, {"exit", 1}}}));
    auto r = rt::start_wsl_distro();
    ASSERT_FALSE(r);
    EXPECT_EQ(qv::service_error_text(r.error()), "could not start the WSL runtime: wsl start failed with exit code 1");
    // The second attempt fails with the same marker, yet no third follows: one retry is the limit.
    EXPECT_EQ(wsl.calls().size(), 2u);
    EXPECT_EQ(vc->sleeps(), (std::vector<pf::Duration>{30s}));

    // A second environment starts with its own script and call record. The recorded pauses were
    // checked above, before this start adds another one to the same clock.
    FakeWslEnv again;
    again.set_script(start_rule({{{"stderr", "DISTRO_NOT_FOUND"}, {"exit", 1}}, {{"exit", 0}}}));
    EXPECT_TRUE(rt::start_wsl_distro());
}

// Without the not-found marker a failed start is final: one call and no pause.
TEST(WslStart, OtherFailuresAreNotRetried) {
    FakeWslEnv wsl;
    auto vc = std::make_shared<pf::VirtualClock>();
    pf::ScopedClock use(vc);
    wsl.set_script(start_rule({{{"stderr", "something else"}, {"exit", 255}}}));
    auto r = rt::start_wsl_distro();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qv::ServiceError::wsl_start_failed("wsl start failed with exit code 255"));
    EXPECT_EQ(wsl.calls().size(), 1u);
    EXPECT_TRUE(vc->sleeps().empty());

    {
        // A refused name is reported here as invalid input, whereas the state query turns the same
        // mistake into an absent distro.
        ScopedEnv bad("QUARNVALE_WSL_DISTRO", "bad name");
        auto refused = rt::start_wsl_distro();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), qv::ServiceErrorKind::InvalidInput);
    }
    wsl.remove_program();
    auto missing = rt::start_wsl_distro();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), qv::ServiceError::wsl_unavailable("wsl is not installed on this host"));
}

TEST(WslStart, AStartThatOutlivesItsDeadlineTimesOut) {
    FakeWslEnv wsl;
    wsl.set_script(start_rule({{{"exit", 0}, {"delay_ms", 30000}}}));
    // The scaling is what makes this a timeout: the 30 s response would arrive well within the
    // unscaled 120 s.
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.005));  // 120 s -> 0.6 s
    auto r = rt::start_wsl_distro();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qv::ServiceError::wsl_start_failed("wsl start timed out"));
}

// A round returns nothing, so the recorded call and pause are the evidence. The command sleeps for
// an hour inside the distro; the fake exits at once, and the round then pauses 5 s.
TEST(WslKeepalive, OneRoundRunsTheSleepThenPauses) {
    FakeWslEnv wsl;
    auto vc = std::make_shared<pf::VirtualClock>();
    pf::ScopedClock use(vc);
    ScopedEnv distro("QUARNVALE_WSL_DISTRO", "dev-distro");
    nlohmann::json rule = {{"args", {"-d", "dev-distro", "--", "sleep", "3600"}}, {"responses", {{{"exit", 0}}}}};
    wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
    rt::wsl_keepalive_round();
    EXPECT_EQ(wsl.calls(), (std::vector<std::vector<std::string>>{{"-d", "dev-distro", "--", "sleep", "3600"}}));
    EXPECT_EQ(vc->sleeps(), (std::vector<pf::Duration>{5s}));
}

// Both rounds share one clock, so its record holds a 30 s pause for the refused name and another
// for the missing program, in place of the 5 s that follows a normal round.
TEST(WslKeepalive, FailuresWaitThirtySeconds) {
    FakeWslEnv wsl;
    auto vc = std::make_shared<pf::VirtualClock>();
    pf::ScopedClock use(vc);
    {
        ScopedEnv bad("QUARNVALE_WSL_DISTRO", "no good");
        rt::wsl_keepalive_round();
        EXPECT_TRUE(wsl.calls().empty());
    }
    wsl.remove_program();
    rt::wsl_keepalive_round();
    EXPECT_EQ(vc->sleeps(), (std::vector<pf::Duration>{30s, 30s}));
    EXPECT_EQ(rt::keepalive_args("x"), (std::vector<std::string>{"-d", "x", "--", "sleep", "3600"}));
}
