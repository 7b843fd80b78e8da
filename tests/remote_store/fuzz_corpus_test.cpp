// Replays the committed seed corpus of the store file fuzz target.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int store_file(const std::uint8_t* data, std::size_t size);
}

TEST(StoreFuzzCorpus, StoreFileSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_STORE_CORPUS_DIR "/store_file", qv::fuzzing::store_file), 0u);
}
