// Table runner shared by the record tests: each case reads one document and either expects the full
// error text, or success and (when given) the exact compact JSON written back from what was read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "adapter/records/json_record.hpp"

namespace qv::testing {

struct RecordCase {
    std::string doc;
    std::string error;    // full text with position; empty when the document must read
    std::string written;  // expected output of writing the read value; empty: not checked

    RecordCase(std::string d, std::string e, std::string w = {})
        : doc(std::move(d)), error(std::move(e)), written(std::move(w)) {}
};

template <class T>
void run_record_cases(const std::vector<RecordCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = read_json_document<T>(c.doc);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << "read although it should fail with: " << c.error;
            EXPECT_EQ(r.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        if (!c.written.empty()) {
            EXPECT_EQ(to_json(*r), c.written);
        }
        // What was read and written reads again to the same value.
        auto again = read_json_document<T>(to_json(*r));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_TRUE(*again == *r);
    }
}

}  // namespace qv::testing
