// Replays a fuzz target's committed seed corpus through its entry point: every file whole and
// every prefix of it, since a truncated input is the commonest malformed one.
//
//   EXPECT_GT(qv::fuzzing::replay_corpus(QV_CORPUS_DIR "/policy_answer", qv::fuzzing::policy_answer), 0u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzzing/check.hpp"

namespace qv::fuzzing {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// The number of files replayed; an input that breaks a property aborts with its name.
inline std::size_t replay_corpus(const std::filesystem::path& dir, Entry entry) {
    std::size_t files = 0;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t n = 0; n <= data.size(); ++n) {
            current_input() = file.path().string() + " cut at " + std::to_string(n);
            // A copy of exactly n bytes, so that a read past the prefix is caught under ASan.
            const std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            (void)entry(prefix.data(), prefix.size());
        }
        ++files;
    }
    current_input().clear();
    return files;
}

}  // namespace qv::fuzzing
