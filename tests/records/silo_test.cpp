/*
 * Pins how a Silo is read from JSON and written back. Tables of cases give an input with either
 * the exact error text, position included, or the exact written form; the object form, the array
 * form, lists, optional values and a failed read each have a test. The shared minimal record and
 * its written form are the base of the tables, so a change to either moves many expected columns
 * and texts.
 */
#include "adapter/records/silo.hpp"

#include <gtest/gtest.h>

#include "record_case.hpp"

namespace qv {
namespace {

using testing::RecordCase;
using testing::run_record_cases;

// Just the four required members. The text is 68 bytes long, and the expected columns build on
// that: silo_with puts a comma in place of the closing brace, so an added member starts at column
// 69.
const std::string kMinimal = R"({"id":"a","status":"running","egress_policy":"deny","image_id":"pi"})";
// Writing gives all 16 members in the order of the array form, with an empty value, 0 or null for
// what the input left out.
const std::string kMinimalWritten =
    R"({"id":"a","status":"running","egress_policy":"deny","image_id":"pi","variables":{},"secret_names":[],)"
    R"("profile_dir":"","config_dir":"","work_dir":"","viewer_port":0,"terminal_port":0,"container":"",)"
    R"("created_at":"","updated_at":"","agent_status":null,"agent_status_at":null})";

// `{"id":"a","status":"running","egress_policy":"deny","image_id":"pi",` plus more members.
std::string silo_with(const std::string& members) { return kMinimal.substr(0, kMinimal.size() - 1) + "," + members + "}"; }

// Unknown members are skipped whatever they hold, and names match by case. Null means absent for
// the two agent members but is refused for container and terminal_port. A repeated member is an
// error, while in the variables map the last value wins and keys come out sorted: B=2, A=1, B=3 is
// written as A=1, B=3.
TEST(SiloRecord, ObjectForm) {
    // A wrong value is reported at its last byte: `"terminal_port":` fills columns 69 to 84, so
    // null ends at 88. An absent field is reported at the byte before the closing brace, 9 for the
    // 10 bytes of `{"id":"a"}`. 9223372036854775808 still reads as an unsigned integer and is
    // refused for its value; -9223372036854775809 fits no integer type, turns into floating point
    // and is refused for its type.
    run_record_cases<Silo>({
        {kMinimal, "", kMinimalWritten},
        {" \n" + kMinimal + "\n  \n", "", kMinimalWritten},
        {R"({"id":"a"})", "missing field `status` at line 1 column 9"},
        {R"({"id":"a","status":"s","egress_policy":"p"})", "missing field `image_id` at line 1 column 42"},
        {R"({"status":"s","egress_policy":"p"})", "missing field `id` at line 1 column 33"},
        {R"({"ID":"a","status":"s","egress_policy":"p","image_id":"i"})", "missing field `id` at line 1 column 57"},
        {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
        {silo_with(R"("per_secret":{"A":{"set":true,"x":[1,2,{"y":null}]}})"), "", kMinimalWritten},
        {silo_with(R"("terminal_port":null)"), "invalid type: null, expected u16 at line 1 column 88"},
        {silo_with(R"("viewer_port":65536)"), "invalid value: integer `65536`, expected u16 at line 1 column 87"},
        {silo_with(R"("viewer_port":-1)"), "invalid value: integer `-1`, expected u16 at line 1 column 84"},
        {silo_with(R"("viewer_port":6080.0)"), "invalid type: floating point `6080.0`, expected u16 at line 1 column 88"},
        {silo_with(R"("agent_status":null,"agent_status_at":null)"), "", kMinimalWritten},
        {silo_with(R"("agent_status":"idle","agent_status_at":-5,"viewer_port":6080,"terminal_port":6113)"), "",
         R"({"id":"a","status":"running","egress_policy":"deny","image_id":"pi","variables":{},"secret_names":[],)"
         R"("profile_dir":"","config_dir":"","work_dir":"","viewer_port":6080,"terminal_port":6113,"container":"",)"
         R"("created_at":"","updated_at":"","agent_status":"idle","agent_status_at":-5})"},
        {silo_with(R"("agent_status_at":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 105"},
        {silo_with(R"("agent_status_at":-9223372036854775809)"),
         "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 106"},
        {silo_with(R"("agent_status_at":1.0)"), "invalid type: floating point `1.0`, expected i64 at line 1 column 89"},
        {silo_with(R"("agent_status":1)"), "invalid type: integer `1`, expected a string at line 1 column 84"},
        {silo_with(R"("variables":{"B":"2","A":"1","B":"3"},"secret_names":["K2","K1"])"), "",
         R"({"id":"a","status":"running","egress_policy":"deny","image_id":"pi","variables":{"A":"1","B":"3"},)"
         R"("secret_names":["K2","K1"],"profile_dir":"","config_dir":"","work_dir":"","viewer_port":0,)"
         R"("terminal_port":0,"container":"","created_at":"","updated_at":"","agent_status":null,"agent_status_at":null})"},
        {silo_with(R"("variables":{"A":1})"), "invalid type: integer `1`, expected a string at line 1 column 86"},
        {silo_with(R"("variables":[])"), "invalid type: sequence, expected a map at line 1 column 80"},
        {silo_with(R"("secret_names":"K")"), "invalid type: string \"K\", expected a sequence at line 1 column 86"},
        {silo_with(R"("secret_names":[null])"), "invalid type: null, expected a string at line 1 column 88"},
        {silo_with(R"("container":null)"), "invalid type: null, expected a string at line 1 column 84"},
        {R"("alpha")", "invalid type: string \"alpha\", expected struct Silo at line 1 column 7"},
        {"7", "invalid type: integer `7`, expected struct Silo at line 1 column 1"},
        {"null", "invalid type: null, expected struct Silo at line 1 column 4"},
        {kMinimal + R"( {"id":"b"})", "trailing characters at line 1 column 70"},
        {kMinimal + "\n\n x", "trailing characters at line 3 column 2"},
    });
}

// Elements go to members by position. The first four are required and the rest may be left out. A
// 17th value is no length error: reading stops after 16 and complains about the first byte that
// follows, column 66.
TEST(SiloRecord, ArrayForm) {
    run_record_cases<Silo>({
        {R"(["a","running","deny","pi"])", "", kMinimalWritten},
        {R"(["a","running","deny"])", "invalid length 3, expected struct Silo with 16 elements at line 1 column 21"},
        {R"(["a","b"])", "invalid length 2, expected struct Silo with 16 elements at line 1 column 8"},
        {"[]", "invalid length 0, expected struct Silo with 16 elements at line 1 column 1"},
        {R"(["a","running","deny","pi",{"X":"1"},["S"],"p","c","w",6080,6113,"box","t0","t1",null,null])", "",
         R"({"id":"a","status":"running","egress_policy":"deny","image_id":"pi","variables":{"X":"1"},)"
         R"("secret_names":["S"],"profile_dir":"p","config_dir":"c","work_dir":"w","viewer_port":6080,)"
         R"("terminal_port":6113,"container":"box","created_at":"t0","updated_at":"t1","agent_status":null,)"
         R"("agent_status_at":null})"},
        {R"(["a","running","deny","pi",{},[],"","","",0,0,"","","",null,null,"extra"])",
         "trailing characters at line 1 column 66"},
        {R"(["a","running","deny","pi",null])", "invalid type: null, expected a map at line 1 column 31"},
        {R"(["a","running","deny","pi",])", "trailing comma at line 1 column 28"},
    });
}

TEST(SiloRecord, ListFailsWhole) {
    auto ok = read_json_document<std::vector<Silo>>("[" + kMinimal + "," + kMinimal + "]");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->size(), 2u);
    EXPECT_EQ(to_json(*ok), "[" + kMinimalWritten + "," + kMinimalWritten + "]");

    // Columns run on through the list: bracket, 68 bytes and a comma put the second record at 71,
    // and the byte before its closing brace is 79.
    auto bad = read_json_document<std::vector<Silo>>("[" + kMinimal + R"(,{"id":"b"}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "missing field `status` at line 1 column 79");

    EXPECT_EQ(to_json(std::vector<Silo>{}), "[]");
}

// There are two levels: the result says whether the text could be read, the optional inside it
// whether a record was there. So null succeeds without a value, while the cut-off `nul` fails.
TEST(SiloRecord, OptionalNestedRecordTakesNullAsAbsent) {
    auto none = read_json_document<std::optional<Silo>>(" null ");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->has_value());
    auto some = read_json_document<std::optional<Silo>>(kMinimal);
    ASSERT_TRUE(some) << some.error().text();
    EXPECT_EQ((*some)->id, "a");
    auto no_list = read_json_document<std::optional<std::vector<Silo>>>("null");
    ASSERT_TRUE(no_list);
    EXPECT_FALSE(no_list->has_value());
    auto bad = read_json_document<std::optional<Silo>>("nul");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "EOF while parsing a value at line 1 column 3");
}

TEST(SiloRecord, FailedReadLeavesTargetUntouched) {
    Silo before;
    before.id = "kept";
    // The four required members come before the bad port, so a reader that filled the target as it
    // went would leave the id as new.
    JsonReader r(R"({"id":"new","status":"s","egress_policy":"p","image_id":"i","viewer_port":-1})");
    Silo target = before;
    EXPECT_FALSE(json_read(r, target));
    EXPECT_EQ(target, before);
}

}  // namespace
}  // namespace qv
