// The largest file the tool takes, 2147483647 bytes, decoded on the real
// binary. Slow (it writes 2 GiB), so it is labelled "slow"; CI still runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "test_support.h"

namespace {

TEST(LargestFile, SparseFileOfTheLargestSizeIsDecodedWhole) {
  TempDir dir;
  const fs::path file = dir / "largest.bin";
  constexpr std::uintmax_t kLength = 2147483647;
  write_file(file, "");
  fs::resize_file(file, kLength);  // sparse: reads as zeros

  RunOptions options;
  options.timeout_seconds = 600;
  const RunResult result = run_tool({file, "2"}, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBannerLine);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(fs::file_size(file), kLength);

  // Every byte was zero, so every byte must now be mode 2's key.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
      std::fopen(file.string().c_str(), "rb"), std::fclose);
  ASSERT_TRUE(in);
  std::vector<unsigned char> chunk(std::size_t{16} << 20);
  const std::vector<unsigned char> keys(chunk.size(), 0xC6);
  std::uintmax_t seen = 0;
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in.get());
    if (got == 0) break;
    if (std::memcmp(chunk.data(), keys.data(), got) != 0) {
      const auto at = std::mismatch(chunk.begin(), chunk.end(), keys.begin());
      FAIL() << "wrong byte at "
             << seen + static_cast<std::uintmax_t>(at.first - chunk.begin());
    }
    seen += got;
  }
  EXPECT_EQ(seen, kLength);
}

}  // namespace
