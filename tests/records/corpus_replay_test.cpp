// Replays the fuzz target's seed corpus (and its committed findings) as a plain test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "roundtrip_check.hpp"

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RecordsCorpus, EverySeedKeepsTheRoundTripProperty) {
    const std::filesystem::path dir = QV_RECORDS_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string doc = slurp(entry.path());
        EXPECT_EQ(qv::testing::check_records_roundtrip(doc), "") << entry.path();
        // Every prefix too: truncated input is the commonest malformed document.
        for (std::size_t n = 0; n < doc.size(); ++n)
            ASSERT_EQ(qv::testing::check_records_roundtrip(std::string_view(doc).substr(0, n)), "")
                << entry.path() << " cut at " << n;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
