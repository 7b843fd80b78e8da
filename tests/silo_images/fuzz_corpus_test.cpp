// Replays the committed seed corpora of the image host's fuzz targets.
#include <gtest/gtest.h>

#include "fuzzing/replay.hpp"

namespace qv::fuzzing {
int image_release(const std::uint8_t* data, std::size_t size);
int checksum_list(const std::uint8_t* data, std::size_t size);
}

TEST(ImageFuzzCorpus, ReleaseSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_IMAGES_CORPUS_DIR "/image_release", qv::fuzzing::image_release), 0u);
}

TEST(ImageFuzzCorpus, ChecksumListSeedsReplayWithEveryPrefix) {
    EXPECT_GT(qv::fuzzing::replay_corpus(QV_IMAGES_CORPUS_DIR "/checksum_list", qv::fuzzing::checksum_list), 0u);
}
