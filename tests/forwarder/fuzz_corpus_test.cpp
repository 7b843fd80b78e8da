// Replays the committed seed corpora of the forwarder's fuzz targets.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int local_head(const std::uint8_t* data, std::size_t size);
int gateway_upgrade(const std::uint8_t* data, std::size_t size);
int relay_stream(const std::uint8_t* data, std::size_t size);
}

TEST(ForwarderFuzzCorpus, LocalHeadSeedsReplayWithEveryPrefix) {
    // The macro must be a string literal to join the folder name; a result of zero fails the test.
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_FORWARDER_CORPUS_DIR "/local_head", qv::fuzzing::local_head), 0u);
}

TEST(ForwarderFuzzCorpus, GatewayUpgradeSeedsReplayWithEveryPrefix) {
    // These seeds are the bare answer, without the control byte that leads the other two targets'
    // input.
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_FORWARDER_CORPUS_DIR "/gateway_upgrade", qv::fuzzing::gateway_upgrade), 0u);
}

TEST(ForwarderFuzzCorpus, RelayStreamSeedsReplayWithEveryPrefix) {
    // A seed may stop inside an op: build() then drops it, or takes what raw bytes are left.
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_FORWARDER_CORPUS_DIR "/relay_stream", qv::fuzzing::relay_stream), 0u);
}
