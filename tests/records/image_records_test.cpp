/*
 * Checks how image records are read from JSON and written back, with tables of rows run through
 * run_record_cases. A row holds a document, the expected error (empty when it must read) and, for
 * a good document, the JSON the record gives when written again. Records are accepted as objects
 * or as arrays in field order, and the written form is an object with defaults filled in.
 */
#include "adapter/records/image_records.hpp"

#include <gtest/gtest.h>

#include "record_case.hpp"

namespace qv {
namespace {

using testing::RecordCase;
using testing::run_record_cases;

// `agent` and `variables` may be absent, but null does not count as absent. Keys are case
// sensitive: `Description` is skipped as unknown, and the missing field is reported at column 40,
// the end of the last member, before the closing brace is taken. In array form the trailing
// optional fields can be left off, so three elements are enough.
TEST(ImageRecords, Image) {
    run_record_cases<Image>({
        {R"({"id":"pi","name":"Pi","description":"d"})", "",
         R"({"id":"pi","name":"Pi","description":"d","agent":"","variables":[]})"},
        {R"({"id":"pi","name":"Pi","description":"d","agent":"x","variables":[{"name":"K","label":"Key","kind":"secret"}]})",
         "",
         R"({"id":"pi","name":"Pi","description":"d","agent":"x","variables":[{"name":"K","label":"Key","kind":"secret","placeholder":""}]})"},
        {R"({"id":"pi","name":"Pi","Description":"d"})", "missing field `description` at line 1 column 40"},
        {R"({"id":"pi","name":"Pi","description":"d","variables":null})",
         "invalid type: null, expected a sequence at line 1 column 57"},
        {R"({"id":"pi","name":"Pi","description":"d","agent":null})",
         "invalid type: null, expected a string at line 1 column 53"},
        {R"({"id":"pi","name":"Pi","description":"d","variables":[{"name":"K","label":"Key"}]})",
         "missing field `kind` at line 1 column 79"},
        {"[]", "invalid length 0, expected struct Image with 5 elements at line 1 column 1"},
        {R"(["pi","Pi"])", "invalid length 2, expected struct Image with 5 elements at line 1 column 10"},
        {R"(["pi","Pi","d"])", "", R"({"id":"pi","name":"Pi","description":"d","agent":"","variables":[]})"},
        {R"(["pi","Pi","d","a",[["K","Key","text","e.g. 1"]]])", "",
         R"({"id":"pi","name":"Pi","description":"d","agent":"a","variables":[{"name":"K","label":"Key","kind":"text","placeholder":"e.g. 1"}]})"},
    });
}

// Only `placeholder` may be left out. A null there is refused at column 56, just after the word
// null.
TEST(ImageRecords, ImageVariable) {
    run_record_cases<ImageVariable>({
        {R"({"name":"K","label":"L","kind":"text"})", "", R"({"name":"K","label":"L","kind":"text","placeholder":""})"},
        {R"({"name":"K","label":"L"})", "missing field `kind` at line 1 column 23"},
        {R"({"name":"K","label":"L","kind":"text","placeholder":null})",
         "invalid type: null, expected a string at line 1 column 56"},
        {R"(["K","L"])", "invalid length 2, expected struct ImageVariable with 4 elements at line 1 column 8"},
    });
}

// For `image` and `id`, absent and null read the same and are written as null, while `present`
// takes neither 1 nor "true". The length in an error is the index of the first missing field that
// has no default, not the number of elements found: `["pi"]` lets `image` default to null and
// stops at `present`, index 2. A fifth element is refused at its first byte, column 23.
TEST(ImageRecords, BridgeImage) {
    run_record_cases<BridgeImage>({
        {R"({"name":"pi","present":true})", "", R"({"name":"pi","image":null,"present":true,"id":null})"},
        {R"({"name":"pi","image":"reg/pi:1","present":false,"id":"sha"})", "",
         R"({"name":"pi","image":"reg/pi:1","present":false,"id":"sha"})"},
        {R"({"name":"pi","image":null,"present":true,"id":null})", "", R"({"name":"pi","image":null,"present":true,"id":null})"},
        {R"({"name":"pi","present":1})", "invalid type: integer `1`, expected a boolean at line 1 column 24"},
        {R"({"name":"pi","present":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 29"},
        {R"({"name":"pi","present":null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"name":"pi"})", "missing field `present` at line 1 column 12"},
        {R"(["pi",null,true])", "", R"({"name":"pi","image":null,"present":true,"id":null})"},
        {R"(["pi",true])", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        {R"(["pi"])", "invalid length 2, expected struct BridgeImage with 4 elements at line 1 column 5"},
        {R"(["pi","img",false,"x","y"])", "trailing characters at line 1 column 23"},
    });
}

}  // namespace
}  // namespace qv
