// Replays the committed seed corpora of the setup record's and the wsl.exe listing's fuzz targets.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int setup_record(const std::uint8_t* data, std::size_t size);
int wsl_listing(const std::uint8_t* data, std::size_t size);
}  // namespace qv::fuzzing

TEST(InstallerFuzzCorpus, SeedsReplayWithEveryPrefix) {
    struct Case {
        const char* corpus;
        qv::fuzzing::Entry entry;
    } cases[] = {{"/setup_record", qv::fuzzing::setup_record}, {"/wsl_listing", qv::fuzzing::wsl_listing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.corpus);
        EXPECT_GT(qv::fuzzing::replay_corpus(std::string(QV_INSTALLER_CORPUS_DIR) + c.corpus, c.entry), 0u);
    }
}
