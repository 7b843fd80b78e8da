/*
 * Runs resolve_image_names over a table whose rows pair a request with either the names it
 * resolves to or the exact error text.
 */
#include "adapter/silo_images/catalogue.hpp"

#include <gtest/gtest.h>

namespace qv::silo_images {
namespace {

TEST(Catalogue, ResolvesRequestedNames) {
    struct Case {
        std::vector<std::string> requested;
        std::vector<std::string> names;  // empty: the error is expected
        std::string error;
    };
    // Repeats collapse: pi, the star and pi again give a single pi. Matching is exact, so other
    // case or a leading space is refused; the double space in that error is the separator plus the
    // name's own.
    const Case cases[] = {
        {{"pi"}, {"pi"}, ""},
        {{"*"}, {"pi"}, ""},
        {{"pi", "*", "pi"}, {"pi"}, ""},
        {{}, {}, "no silo image names were requested"},
        {{"pi", "PI"}, {}, "unknown silo image name: PI"},
        {{" pi"}, {}, "unknown silo image name:  pi"},
        {{""}, {}, "unknown silo image name: "},
        {{"pi-agent"}, {}, "unknown silo image name: pi-agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.requested));
        auto r = resolve_image_names(c.requested);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.names);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace qv::silo_images
