// Files larger than one write call, on the real binary: the largest the tool
// takes, 2147483647 bytes, decoded, and one interrupted between its writes.
// Slow (they write gigabytes), so they are labelled "slow"; CI still runs
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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

// A file larger than one write call, sent SIGTERM as the first write begins:
// the rest is never written, the first part goes back, and the run ends by
// the signal.
TEST(LargeFile, SignalBetweenWritesPutsTheFileBack) {
  TempDir dir;
  const fs::path file = dir / "large.bin";
  const std::string original =
      every_byte_value((std::size_t{1} << 30) + 4097, 200);
  write_file(file, original);
  RunOptions options = strace_signal_options(file, "pwrite64", SIGTERM, 1);
  options.timeout_seconds = 600;
  const RunResult result = run_tool({file, "2"}, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBannerLine);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(read_file(file) == original) << "the file was left part-way";
}

}  // namespace
