// Replays the committed fuzz seed corpus through the fuzz entry points.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_entries.hpp"
#include "fuzzing/replay.hpp"

#ifndef QV_CHANNEL_CORPUS_DIR
#error "QV_CHANNEL_CORPUS_DIR must name the seed corpus folder"
#endif

namespace qv::channel {
namespace {

// Feeds the whole content of each entry in one seed folder to `entry` and returns how many were
// fed. A missing folder makes the iterator throw, but an empty one just skips the loop, so callers
// must check that the count is above zero.
std::size_t replay(const std::string& name, int (*entry)(const std::uint8_t*, std::size_t)) {
  std::size_t count = 0;
  for (const auto& file : std::filesystem::directory_iterator(std::string(QV_CHANNEL_CORPUS_DIR) + "/" + name)) {
    std::ifstream in(file.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from parsing as a function
    // declaration.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Puts the seed's path into the failure output, since the EXPECT below lets the loop carry on
    // to later files.
    SCOPED_TRACE(file.path().string());
    EXPECT_EQ(entry(data.data(), data.size()), 0);
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, FrameReaderSeedsReplay) { EXPECT_GT(replay("frame_reader", fuzz::frame_reader), 0u); }
TEST(FuzzCorpus, UpgradeRequestSeedsReplay) { EXPECT_GT(replay("upgrade_request", fuzz::upgrade_request), 0u); }

// These replay every prefix of each seed as well.
TEST(FuzzCorpus, TextReaderSeedsReplayWithEveryPrefix) {
  const std::string dir = QV_CHANNEL_CORPUS_DIR;
  EXPECT_GT(qv::fuzzing::replay_corpus(dir + "/pem", fuzz::pem_text), 0u);
  EXPECT_GT(qv::fuzzing::replay_corpus(dir + "/base64", fuzz::base64_text), 0u);
  EXPECT_GT(qv::fuzzing::replay_corpus(dir + "/operator_codes", fuzz::operator_codes), 0u);
  EXPECT_GT(qv::fuzzing::replay_corpus(dir + "/gateway_answers", fuzz::gateway_answers), 0u);
}

}  // namespace
}  // namespace qv::channel
