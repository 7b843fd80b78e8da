/*
 * Checks the JSON reader at three levels: json_well_formed, which only judges a document;
 * read_json_document, which fills numbers, strings and records; and JsonReader, driven call by
 * call. Much of it compares exact error texts with line and column, so a change in when a byte is
 * consumed shows up here. Decoding and skipping have to agree on what is malformed, but differ on
 * depth: values that are read spend a nesting budget, skipped ones do not. Once a reader has
 * failed it stays failed and keeps its first error.
 */
#include "adapter/records/json_reader.hpp"
#include "adapter/records/json_record.hpp"
#include "adapter/records/silo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace {

struct SyntaxCase {
    std::string input;
    std::string error;  // full text; empty when the document is well formed
};

// Texts and positions of malformed JSON. Where the input ends early the place is its end; otherwise
// the place is just after the offending byte.
const std::vector<SyntaxCase>& syntax_cases() {
    static const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2})", "key must be a string at line 1 column 8"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1, \n ]", "trailing comma at line 2 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"[]\n \n", ""},
        // Literals: a misspelling is "expected ident"; running out of input is EOF.
        {"true", ""},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nulL", "expected ident at line 1 column 4"},
        {"[fals]", "expected ident at line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {"]", "expected value at line 1 column 1"},
        {"[1,}", "expected value at line 1 column 4"},
        // Numbers
        {"-0", ""},
        {"-0.0e-0", ""},
        {"1e400", ""},  // skipped numbers are checked for form only
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1x", "trailing characters at line 1 column 2"},
        // Strings
        {R"("a\/b\u00e9\uD83D\uDE00")", ""},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", ""},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12")", "invalid escape at line 1 column 6"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
        {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
    };
    return cases;
}

// EXPECT is used throughout the loop, so one wrong row does not hide the others.
TEST(JsonSyntax, MalformedDocumentsFailWithTextAndPosition) {
    for (const auto& c : syntax_cases()) {
        SCOPED_TRACE(c.input);
        ReadError err;
        const bool ok = json_well_formed(c.input, &err);
        EXPECT_EQ(ok, c.error.empty());
        if (!ok) { EXPECT_EQ(err.text(), c.error); }
    }
}

// A record reader meets the same malformed JSON inside a known field, an unknown field and a list.
TEST(JsonSyntax, RecordReadersReportTheSameTexts) {
    struct Case {
        std::string doc;
        std::string error;
    };
    // These fields are enough for a Silo to read, so a failure comes from what is appended. The
    // head is 58 bytes long: a lone `}` after it is at column 59, and a second `"id"` ends at 58 +
    // 4 = 62, where the duplicate is reported before its value is read.
    const std::string head = R"({"id":"a","status":"s","egress_policy":"p","image_id":"i",)";
    // Rows come largely in pairs, the same fault in a known field and in `other`, which is
    // skipped. The texts match and the columns differ by the length of the key: `container` is
    // four letters longer than `other`, hence 72 and 68.
    const std::vector<Case> cases = {
        {head + R"("container":"x)", "EOF while parsing a string at line 1 column 72"},
        {head + R"("other":"x)", "EOF while parsing a string at line 1 column 68"},
        {head + R"("secret_names":["a",]})", "trailing comma at line 1 column 79"},
        {head + R"("other":["a",]})", "trailing comma at line 1 column 72"},
        {head + R"("variables":{"A":"1",}})", "trailing comma at line 1 column 80"},
        {head + R"("other":{"A":"1",}})", "trailing comma at line 1 column 76"},
        {head + R"("viewer_port":01})", "invalid number at line 1 column 74"},
        {head + R"("other":01})", "invalid number at line 1 column 68"},
        {head + R"("agent_status":nul})", "expected ident at line 1 column 77"},
        {head + R"("other":tru})", "expected ident at line 1 column 70"},
        {head + R"("id":"b"})", "duplicate field `id` at line 1 column 62"},
        {head + R"(})", "trailing comma at line 1 column 59"},
        {head + R"("a":1 "b":2})", "expected `,` or `}` at line 1 column 65"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = read_json_document<Silo>(c.doc);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

struct NumberCase {
    std::string input;
    std::string error;  // empty: accepted
    // Ignored when `error` is set.
    std::uint64_t value = 0;
};

// Values are compared as uint64_t, which suits the unsigned types used here. A negative value
// would wrap in the cast, so the signed test has its own case type and loop.
template <class T>
void run_number_cases(const std::vector<NumberCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = read_json_document<T>(c.input);
        ASSERT_EQ(r.has_value(), c.error.empty()) << (r ? "" : r.error().text());
        if (r) { EXPECT_EQ(static_cast<std::uint64_t>(*r), c.value); }
        else EXPECT_EQ(r.error().text(), c.error);
    }
}

// The written form decides the type before the range is looked at. Without fraction or exponent it
// is an integer, and 65536 is an invalid value; with either it is a floating point number and the
// wrong type, even when whole, as 443.0 or 4e2 (shown as 400.0). So -0 reads as 0 but -0.0 is
// refused. 1e400 does not fit a double at all, while 1e-400 underflows to 0.0. An array or object
// is reported before its bracket is taken, hence column 0 for `[1]`.
TEST(JsonNumbers, U16) {
    run_number_cases<std::uint16_t>({
        {"0", "", 0},
        {"65535", "", 65535},
        {"-0", "", 0},
        {" 7 \n", "", 7},
        {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"70000", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
        {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
        {"443.0", "invalid type: floating point `443.0`, expected u16 at line 1 column 5"},
        {"443.5", "invalid type: floating point `443.5`, expected u16 at line 1 column 5"},
        {"4e2", "invalid type: floating point `400.0`, expected u16 at line 1 column 3"},
        {"-0.0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 4"},
        {R"("443")", "invalid type: string \"443\", expected u16 at line 1 column 5"},
        {"null", "invalid type: null, expected u16 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected u16 at line 1 column 0"},
        {" {}", "invalid type: map, expected u16 at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e-400", "invalid type: floating point `0.0`, expected u16 at line 1 column 6"},
    });
}

// An integer that fits neither 64-bit type is carried on as a double, so the error speaks of a
// floating point number. 18446744073709551616 is 2^64, one above the largest u64.
TEST(JsonNumbers, U64AndI64Ranges) {
    run_number_cases<std::uint64_t>({
        {"18446744073709551615", "", UINT64_MAX},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20"},
        {"-5", "invalid value: integer `-5`, expected u64 at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
    });
    struct I64Case {
        std::string input;
        std::string error;
        std::int64_t value = 0;
    };
    // The fourth and fifth rows fit u64 and so stay integers that are out of range. The last is
    // one below the i64 minimum: it becomes a double, and rounding makes the message show ...808.0
    // for an input ending in 809.
    const std::vector<I64Case> cases = {
        {"-5", "", -5},
        {"9223372036854775807", "", INT64_MAX},
        {"-9223372036854775808", "", INT64_MIN},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20"},
        {"-9223372036854775809",
         "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = read_json_document<std::int64_t>(c.input);
        ASSERT_EQ(r.has_value(), c.error.empty());
        if (r) { EXPECT_EQ(*r, c.value); }
        else EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(JsonStrings, EscapesDecodeAndFoundStringsAreQuoted) {
    struct Case {
        std::string input;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"("")", ""},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = read_json_document<std::string>(c.input);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.value);
    }
    // The found string is decoded and then escaped again for the message, so a newline in it does
    // not break the error line.
    auto found = read_json_document<std::uint16_t>(R"("a\"b\n")");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), R"(invalid type: string "a\"b\n", expected u16 at line 1 column 8)");
}

TEST(JsonStrings, WhatEndsAPlainRunIsFoundAtAnyOffset) {
    // Plain text is scanned eight bytes at a time: put each kind of stop at every offset of a
    // word, both for a decoded value and for a skipped one.
    struct Piece {
        std::string raw, decoded;
        const char* error;  // nullptr: the string reads
    } pieces[] = {
        {"", "", nullptr},
        {"\\\"", "\"", nullptr},
        {"\\n", "\n", nullptr},
        {"\xC3\xA9", "\xC3\xA9", nullptr},
        {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\xFF", "", "invalid unicode code point"},
    };
    for (const auto& piece : pieces) {
        // Offsets 0 to 17 cover two whole eight-byte words and the start of a third. The run after
        // the piece, 0 to 9 bytes, moves the closing quote across a word boundary as well.
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after = 0; after <= 9; ++after) {
                const std::string doc =
                    std::string("\"").append(before, 'a').append(piece.raw).append(after, 'b').append("\"");
                SCOPED_TRACE(doc);
                auto r = read_json_document<std::string>(doc);
                ReadError skipped;
                const bool well_formed = json_well_formed(doc, &skipped);
                if (piece.error == nullptr) {
                    ASSERT_TRUE(r) << r.error().text();
                    EXPECT_EQ(*r, std::string(before, 'a') + piece.decoded + std::string(after, 'b'));
                    EXPECT_TRUE(well_formed) << skipped.text();
                } else {
                    ASSERT_FALSE(r);
                    // The opening quote is column 1 and the `a` run follows, so the bad byte is at
                    // before + 2: with three letters, column 5.
                    EXPECT_EQ(r.error(), (ReadError{piece.error, 1, before + 2}));
                    EXPECT_FALSE(well_formed);
                    // Skipping must give the same text and place as decoding, not merely fail too.
                    EXPECT_EQ(skipped, r.error());
                }
            }
        }
    }
}

// Reads arrays nested `depth` deep through the reader's budgeted entry points.
bool read_nested(JsonReader& r) {
    // Only the first element is followed, which is enough for the output of nested_arrays, where
    // an array holds one array or nothing. A failure returns at once and leaves the error in r.
    if (!r.begin_array()) return false;
    bool more = false;
    if (!r.next_element(more)) return false;
    if (more && !read_nested(r)) return false;
    return r.end_array();
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The bracket that opens level 128 is the one refused, and since the document is nothing but
// brackets its column is 128 too.
TEST(JsonNesting, BudgetAllows127Levels) {
    const std::string ok = nested_arrays(127);
    const std::string too_deep = nested_arrays(128);
    {
        JsonReader r(ok);
        EXPECT_TRUE(read_nested(r) && r.finish()) << r.error().text();
    }
    {
        JsonReader r(too_deep);
        EXPECT_FALSE(read_nested(r));
        EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
    }
    {
        // Leaving a level gives it back: many siblings at depth 127 are fine.
        std::string doc = std::string("[").append(nested_arrays(126)).append(",").append(nested_arrays(126)).append("]");
        // The outer array is one level and each sibling adds 126, which makes exactly 127. Were a
        // level not given back, the second sibling would fail.
        JsonReader r(doc);
        bool more = false;
        ASSERT_TRUE(r.begin_array());
        int n = 0;
        // The loop ends both on an error and at the end of the list; the end_array and finish
        // checks below tell the two apart.
        while (r.next_element(more) && more) {
            ASSERT_TRUE(read_nested(r)) << r.error().text();
            ++n;
        }
        EXPECT_TRUE(r.end_array() && r.finish());
        EXPECT_EQ(n, 2);
    }
}

// A self-nesting record shows that record readers spend the budget too.
struct Node {
    // A vector of the type still being defined is allowed since C++17.
    std::vector<Node> kids;
};
}  // namespace

// An explicit specialization has to stand in a namespace that encloses its template and be
// declared before a use that would instantiate it. That is why the unnamed namespace is closed
// here and the field table comes later.
template <>
struct JsonCodec<Node> {
    static bool read(JsonReader& r, Node& v);
    static void write(JsonWriter& w, const Node& v);
};

namespace {
const FieldDef<Node> kNodeFields[] = {field<&Node::kids>("kids")};
const RecordDef<Node> kNode{"struct Node", "struct Node with 1 element", kNodeFields};
}  // namespace

// The recursion runs through the table: read_record fills `kids`, and each element of that list
// comes back to this function.
bool JsonCodec<Node>::read(JsonReader& r, Node& v) { return read_record(r, v, kNode); }
void JsonCodec<Node>::write(JsonWriter& w, const Node& v) { write_record(w, v, kNode); }

namespace {

// The innermost list is left empty: two levels give `{"kids":[{"kids":[]}]}`.
std::string nested_nodes(std::size_t levels) {
    std::string doc;
    for (std::size_t i = 0; i < levels; ++i) doc += R"({"kids":[)";
    for (std::size_t i = 0; i < levels; ++i) doc += "]}";
    return doc;
}

TEST(JsonNesting, RecordReadersSpendTheBudget) {
    // Each level is an object and an array: 63 levels plus the innermost object stay within 127.
    std::string ok = nested_nodes(63);
    // One opening `{"kids":[` is 9 bytes, so 63 * 9 is the place just inside the innermost list.
    // The depth is then 63 * 2 + 1 = 127. The inserted `{}` reads because `kids` may be absent.
    ok.insert(63 * 9, "{}");
    EXPECT_TRUE(read_json_document<Node>(ok));
    // Here 64 objects and 64 arrays make 128 levels, one too many.
    auto deep = read_json_document<Node>(nested_nodes(64));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// `deep` is not a field of Silo, so its value is skipped. At a depth of 100000 a skipper that
// called itself for each level would risk running out of stack.
TEST(JsonNesting, SkippedValuesNestWithoutLimitOrRecursion) {
    const std::string head = R"({"id":"a","status":"s","egress_policy":"p","image_id":"i","deep":)";
    const std::size_t depth = 100000;
    {
        auto r = read_json_document<Silo>(head + nested_arrays(depth) + "}");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->id, "a");
    }
    {
        // Objects get their own run, since for them the skipper also has to get past a key and a
        // colon at each level.
        std::string objects;
        for (std::size_t i = 0; i < depth; ++i) objects += R"({"k":)";
        objects += "null";
        objects += std::string(depth, '}');
        auto r = read_json_document<Silo>(head + objects + "}");
        ASSERT_TRUE(r) << r.error().text();
    }
    {
        auto r = read_json_document<Silo>(head + std::string(depth, '['));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "EOF while parsing a list");
    }
    {
        // After an opening `[` the reader wants an element or `]`, so a `}` is reported as a
        // missing value.
        auto r = read_json_document<Silo>(head + std::string(depth, '[') + "}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "expected value");
    }
}

// The depth is that of the deepest branch, not the number of brackets: in the row with `a` and `c`
// the outer object and three nested arrays give 4. Brackets inside a string do not count.
TEST(JsonNesting, SkippingMeasuresTheDepth) {
    struct Case {
        std::string value;
        std::size_t depth;
    } cases[] = {
        {"7", 0},           {"\"[{\"", 0},          {"[]", 1},           {R"({"a":1})", 1},
        {"[[]]", 2},        {R"([1,[2,[3]],{}])", 3}, {R"({"a":{"b":[]},"c":[[[]]]})", 4},
        {nested_arrays(100000), 100000},
    };
    for (const auto& c : cases) {
        JsonReader r(c.value);
        // 99 is the depth of no row, so a skip_value that left the argument untouched would be
        // noticed, even for scalars.
        std::size_t depth = 99;
        ASSERT_TRUE(r.skip_value(depth)) << c.value.substr(0, 40);
        EXPECT_EQ(depth, c.depth) << c.value.substr(0, 40);
    }
}

// The repeated `id` is spelled with an escape the second time and still counts as a duplicate,
// reported at column 19 where that key ends.
TEST(JsonReader, KeysCompareAfterUnescapingAndOutliveTheirValue) {
    auto r = read_json_document<Silo>(R"({"\u0069d":"a","st\u0061tus":"s","egress_policy":"p","image_id":"i"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, "a");
    auto dup = read_json_document<Silo>(R"({"id":"a","i\u0064":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "duplicate field `id` at line 1 column 19");

    // Key and value both hold an escape, so neither can be a plain slice of the input. If they
    // were decoded into one shared buffer, reading the value would overwrite the key.
    const std::string doc = R"({"k\u0065y":"v\u0061lue"})";
    JsonReader reader(doc);
    bool more = false;
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(reader.next_member(more) && more);
    // Taken before the value is read and compared after it: the view has to stay valid across
    // read_string.
    const std::string_view key = reader.key();
    std::string value;
    ASSERT_TRUE(reader.read_string(value));
    EXPECT_EQ(key, "key");
    EXPECT_EQ(value, "value");
}

// The input ends where a comma or `]` is due, which makes the second next_element the first
// failure. A later fail() or skip_value() still returns false but changes neither text nor place.
TEST(JsonReader, ErrorsAreStickyAndFirstWins) {
    JsonReader r("[1");
    ASSERT_TRUE(r.begin_array());
    bool more = false;
    ASSERT_TRUE(r.next_element(more));
    std::uint16_t v = 0;
    ASSERT_TRUE(r.read_u16(v));
    EXPECT_FALSE(r.next_element(more));
    EXPECT_FALSE(r.fail("later"));
    EXPECT_FALSE(r.skip_value());
    EXPECT_EQ(r.error().text(), "EOF while parsing a list at line 1 column 2");
}

}  // namespace
}  // namespace qv
