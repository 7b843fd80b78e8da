// Replays the committed seed corpus of the bridge answer fuzz target.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int wire_answer(const std::uint8_t* data, std::size_t size);
}

TEST(RuntimeFuzzCorpus, WireAnswerSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_RUNTIME_CORPUS_DIR "/wire_answer", qv::fuzzing::wire_answer), 0u);
}
