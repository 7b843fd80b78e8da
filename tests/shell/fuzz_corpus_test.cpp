// Replays the committed seed corpus of the page message fuzz target.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int page_message(const std::uint8_t* data, std::size_t size);
}

TEST(ShellFuzzCorpus, PageMessageSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_SHELL_CORPUS_DIR "/page_message", qv::fuzzing::page_message), 0u);
}
