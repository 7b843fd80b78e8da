// Replays the committed seed corpus of the policy answer fuzz target.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int policy_answer(const std::uint8_t* data, std::size_t size);
}

TEST(PolicyFuzzCorpus, AnswerSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_POLICY_CORPUS_DIR "/policy_answer", qv::fuzzing::policy_answer), 0u);
}
