// The operator token's save on a full disk: a program of its own, which with_small_disk.sh runs with
// a small file system to fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adapter/runtime/token_store.hpp"
#include "fake_wsl_env.hpp"

namespace fs = std::filesystem;
namespace rt = qv::runtime;
using qv::peers::ScopedEnv;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// On a full disk (a small file system of the test's own, which with_small_disk.sh mounts) a save says
// so and leaves the token before it whole.
TEST(TokenFullDisk, ASaveOnAFullDiskSaysSoAndKeepsTheToken) {
    const char* disk = std::getenv("QV_TEST_SMALL_DISK");
    if (disk == nullptr || *disk == '\0')
        GTEST_SKIP() << "needs a small file system of its own to fill: run it through with_small_disk.sh, as root or "
                        "where user namespaces may mount a tmpfs";
    const fs::path base(disk);
    ASSERT_LE(fs::space(base).capacity, std::uintmax_t{16} << 20) << base << " is no small file system of its own";
    const fs::path path = base / "cfg" / "operator-token";
    ScopedEnv env("QUARNVALE_OPERATOR_TOKEN_FILE", path.string());
    ASSERT_TRUE(rt::save_operator_token_file(path, "before"));
    {
        std::ofstream filler(base / "filler", std::ios::binary);
        const std::string chunk(64 << 10, 'f');
        while (filler.write(chunk.data(), chunk.size())) {
        }
    }
    auto r = rt::save_operator_token_file(path, "after");
    EXPECT_EQ(r ? std::string("saved") : qv::service_error_text(r.error()),
              "could not store the operator token: the operator token file cannot be written (StorageFull)");
    EXPECT_EQ(slurp(path), "before");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"operator-token", "operator-token.lock"}));
    fs::remove(base / "filler");
}
