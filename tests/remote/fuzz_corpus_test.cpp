// Replays the committed seed corpus of the gateway answer fuzz target.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int gateway_answer(const std::uint8_t* data, std::size_t size);
}

TEST(RemoteFuzzCorpus, GatewayAnswerSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_REMOTE_CORPUS_DIR "/gateway_answer", qv::fuzzing::gateway_answer), 0u);
}
