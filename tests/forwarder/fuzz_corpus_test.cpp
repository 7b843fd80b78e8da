// Replays the committed seed corpus of the local request head fuzz target.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int local_head(const std::uint8_t* data, std::size_t size);
}

TEST(ForwarderFuzzCorpus, LocalHeadSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_FORWARDER_CORPUS_DIR "/local_head", qv::fuzzing::local_head), 0u);
}
