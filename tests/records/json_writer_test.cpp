/*
 * Compares the bytes produced by the JSON writer and the console record serializers with literal
 * expected text, so a change in key order, spacing or escaping fails a test. The first tests drive
 * the string escaper and JsonWriter directly; the later ones check which keys a whole record
 * writes and which it leaves out. Output is either collected in a string owned by the test or
 * returned as text.
 */
#include "adapter/records/console_records.hpp"
#include "adapter/records/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string text;
        std::string json;
    };
    // The explicit length 3 keeps the text that starts with a NUL byte; built from the bare
    // literal, the string would end at that byte and be empty.
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1a", R"("\u000b\u001a")"},
        {"/\x7f", "\"/\x7f\""},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json);
        auto back = read_json_document<std::string>(out);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.text);
    }
}

TEST(JsonWriter, CompactWithCommasInPlace) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.integer(-5);
    // This is 2^64 - 1, which no signed 64-bit integer can hold, hence the unsigned call.
    w.uinteger(18446744073709551615u);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.null();
    w.end_array();
    w.key("b");
    w.boolean(false);
    w.end_object();
    EXPECT_EQ(out, R"({"a":[-5,18446744073709551615,{},[],null],"b":false})");
}

// Indentation is nesting depth times the width given to the constructor: "k" sits inside object,
// array and object, so it gets 3 * 2 = 6 spaces. Empty containers stay on one line, and no newline
// follows the last brace.
TEST(JsonWriter, IndentedFormPutsEachMemberOnItsOwnLine) {
    std::string out;
    JsonWriter w(out, 2);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.integer(-5);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.key("k");
    w.string("x\ny");
    w.end_object();
    w.end_array();
    w.key("b");
    w.boolean(false);
    w.end_object();
    EXPECT_EQ(out, "{\n  \"a\": [\n    -5,\n    {},\n    [],\n    {\n      \"k\": \"x\\ny\"\n    }\n  ],\n  \"b\": false\n}");
}

TEST(ConsoleRecords, ImageStatusWritesOptionalKeysOnlyWhenSet) {
    ImageStatus bare{"pi", "", 0, "missing", {}, {}, {}, {}};
    std::string out;
    serialize_image_status(bare, out);
    EXPECT_EQ(out, R"({"name":"pi","image":"","size_bytes":0,"state":"missing"})");

    // A set but empty optional differs from an unset one: it writes {} or [] instead of dropping
    // the key.
    ImageStatus empty_sets = bare;
    empty_sets.details = StringMap{};
    empty_sets.variables = std::vector<ManifestVariable>{};
    out.clear();
    serialize_image_status(empty_sets, out);
    EXPECT_EQ(out, R"({"name":"pi","image":"","size_bytes":0,"state":"missing","details":{},"variables":[]})");

    // StringMap{} puts a map into the optional, which the emplace calls below need before they may
    // dereference it.
    ImageStatus full{"pi", "reg/pi:1", 42, "downloading", DownloadProgress{10, 42}, "2026.1", StringMap{}, {}};
    full.details->emplace("zeta", "z");
    // Inserted after "zeta" but expected before it, because the keys are written in sorted order.
    full.details->emplace("alpha", "a");
    full.variables = std::vector<ManifestVariable>{{"K", "Key", "secret", std::nullopt}, {"N", "Name", "text", "e.g."}};
    out.clear();
    serialize_image_status(full, out);
    EXPECT_EQ(out,
              R"({"name":"pi","image":"reg/pi:1","size_bytes":42,"state":"downloading","progress":{"received":10,"total":42},)"
              R"("image_version":"2026.1","details":{"alpha":"a","zeta":"z"},"variables":[{"name":"K","label":"Key","kind":"secret"},)"
              R"({"name":"N","label":"Name","kind":"text","placeholder":"e.g."}]})");

    EXPECT_EQ(to_json(std::vector<ImageStatus>{}), "[]");
}

// Unset counters drop their keys, while a missing error is written as null.
TEST(ConsoleRecords, ImageProgressEvent) {
    struct Case {
        ImageProgressEvent event;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{"pi", "load", {}, {}, true, {}}, R"({"name":"pi","phase":"load","done":true,"error":null})"},
        {{"pi", "download", 512, {}, false, {}}, R"({"name":"pi","phase":"download","received":512,"done":false,"error":null})"},
        {{"pi", "download", 512, 1024, false, {}},
         R"({"name":"pi","phase":"download","received":512,"total":1024,"done":false,"error":null})"},
        {{"pi", "verify", {}, {}, true, "checksum mismatch"},
         R"({"name":"pi","phase":"verify","done":true,"error":"checksum mismatch"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_image_progress_event(c.event), c.json);
}

TEST(ConsoleRecords, RuntimeEntriesAndOneMemberResults) {
    RuntimeEntry e{"ab12", "gw:7443", "lab", "fp", false, "2026-01-01T00:00:00Z"};
    std::string out;
    serialize_runtime_entry(e, out);
    EXPECT_EQ(out, R"({"id":"ab12","address":"gw:7443","name":"lab","fingerprint":"fp","active":false,"paired_at":"2026-01-01T00:00:00Z"})");
    e.active = true;
    EXPECT_EQ(serialize_add_runtime_result(e),
              R"({"runtime":{"id":"ab12","address":"gw:7443","name":"lab","fingerprint":"fp","active":true,"paired_at":"2026-01-01T00:00:00Z"}})");
    EXPECT_EQ(serialize_pair_test_result(true), R"({"ok":true})");
    EXPECT_EQ(serialize_pair_test_result(false), R"({"ok":false})");
    EXPECT_EQ(to_json(std::vector<RuntimeEntry>{}), "[]");
    std::string progress;
    serialize_download_progress(DownloadProgress{0, 0}, progress);
    EXPECT_EQ(progress, R"({"received":0,"total":0})");
}

}  // namespace
}  // namespace qv
