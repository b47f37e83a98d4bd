// Files larger than one write call, on the real binary: the largest the tool
// takes, 2147483647 bytes, decoded, one interrupted between its writes, and
// one whose every byte tells its offset, decoded.
// Slow (they write gigabytes), so they are labelled "slow"; CI still runs
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "test_support.h"

namespace {

// The bytes of a file from offset |from| on, |count| of them.
using Content = std::function<std::vector<unsigned char>(std::uintmax_t from,
                                                         std::size_t count)>;

// Runs the tool with mode 2 on |file|, |length| bytes long, which must exit
// 0 having left the file holding |want|; names the first wrong byte.
void expect_decoded(const fs::path& file, std::uintmax_t length,
                    const Content& want) {
  RunOptions options;
  options.timeout_seconds = 600;
  const RunResult result = run_tool({file, "2"}, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBannerLine);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(fs::file_size(file), length);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
      std::fopen(file.string().c_str(), "rb"), std::fclose);
  ASSERT_TRUE(in);
  std::vector<unsigned char> chunk(std::size_t{16} << 20);
  std::uintmax_t seen = 0;
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in.get());
    if (got == 0) break;
    const std::vector<unsigned char> expected = want(seen, got);
    if (std::memcmp(chunk.data(), expected.data(), got) != 0) {
      const auto at =
          std::mismatch(expected.begin(), expected.end(), chunk.begin());
      FAIL() << "wrong byte at "
             << seen + static_cast<std::uintmax_t>(at.first - expected.begin());
    }
    seen += got;
  }
  EXPECT_EQ(seen, length);
}

TEST(LargestFile, SparseFileOfTheLargestSizeIsDecodedWhole) {
  TempDir dir;
  const fs::path file = dir / "largest.bin";
  constexpr std::uintmax_t kLength = 2147483647;
  write_file(file, "");
  fs::resize_file(file, kLength);  // sparse: reads as zeros
  // Every byte was zero, so every byte must now be mode 2's key.
  expect_decoded(file, kLength, [](std::uintmax_t, std::size_t count) {
    return std::vector<unsigned char>(count, 0xC6);
  });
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

// Word |index| of a stream that never repeats at a power of two: each
// 8-byte word is a hash of its index (a bijection), so no word equals
// another.
std::uint64_t stream_word(std::uintmax_t index) {
  std::uint64_t word = index + 0x9E3779B97F4A7C15u;
  word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9u;
  word = (word ^ (word >> 27)) * 0x94D049BB133111EBu;
  return word ^ (word >> 31);
}

// Bytes |from| to |from| + |length| of the stream, its words little-endian,
// each byte XORed with |key|.
std::vector<unsigned char> stream_bytes(std::uintmax_t from, std::size_t length,
                                        unsigned char key) {
  std::vector<unsigned char> bytes(length);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uintmax_t at = from + i;
    if (i == 0 || at % 8 == 0) word = stream_word(at / 8);
    bytes[i] = static_cast<unsigned char>((word >> (8 * (at % 8))) ^ key);
  }
  return bytes;
}

// A file larger than one read or write call, with content that tells every
// offset apart: a call that goes on at the wrong place past the first
// gibibyte (the start again, say) cannot put back bytes equal to the right
// ones, as it could with content that repeats every 256 bytes.
TEST(LargeFile, EveryByteIsDecodedInPlaceAcrossTheGibibyteEdge) {
  TempDir dir;
  const fs::path file = dir / "large.bin";
  constexpr std::uintmax_t kEdge = std::uintmax_t{1} << 30;
  constexpr std::uintmax_t kLength = kEdge + (std::uintmax_t{3} << 20) + 4099;
  constexpr std::size_t kChunk = std::size_t{16} << 20;
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(
        std::fopen(file.string().c_str(), "wb"), std::fclose);
    ASSERT_TRUE(out);
    for (std::uintmax_t at = 0; at < kLength; at += kChunk) {
      const auto length = static_cast<std::size_t>(
          std::min<std::uintmax_t>(kChunk, kLength - at));
      const std::vector<unsigned char> bytes = stream_bytes(at, length, 0);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, length, out.get()), length);
    }
    ASSERT_EQ(std::fflush(out.get()), 0);
  }

  // Every byte must be its own, XORed with mode 2's key.
  expect_decoded(file, kLength, [](std::uintmax_t from, std::size_t count) {
    return stream_bytes(from, count, 0xC6);
  });
}

}  // namespace
