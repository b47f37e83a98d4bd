// The real binary, run as a user would run it from a shell: exact bytes on
// standard output, nothing on standard error, the exit status, and the
// file's content afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

class Cli : public testing::Test {
 protected:
  // Runs the tool and checks what every run must hold: the banner first and
  // an empty standard error.
  RunResult run(const std::vector<fs::path>& args,
                const RunOptions& options = {}) {
    RunResult result = run_tool(args, options);
    EXPECT_FALSE(result.timed_out) << "the tool did not finish";
    EXPECT_EQ(result.err, "");
    const std::string banner = text_mode(kBannerLine);
    EXPECT_EQ(result.out.compare(0, banner.size(), banner), 0)
        << "output: " << result.out;
    return result;
  }

  TempDir dir_;
  fs::path file_ = dir_ / "data.bin";
  std::string original_ = every_byte_value(5000, 3);
};

TEST_F(Cli, TooFewArgumentsPrintBannerAndUsage) {
  write_file(file_, original_);
  for (const auto& args :
       {std::vector<fs::path>{}, std::vector<fs::path>{file_}}) {
    expect_run(run(args), kUsageLine, -1);
  }
  EXPECT_TRUE(read_file(file_) == original_);
}

TEST_F(Cli, UsageNeverEchoesTheProgramName) {
  const fs::path renamed =
      dir_ /
      fs::path("some-other-name").replace_extension(tool_path().extension());
  fs::copy_file(tool_path(), renamed);
  RunOptions options;
  options.program = renamed;
  expect_run(run({}, options), kUsageLine, -1);
}

TEST_F(Cli, SuccessPrintsOnlyTheBannerAndRewritesTheFile) {
  write_file(file_, original_);
  expect_run(run({file_, "2"}), "", 0);
  EXPECT_TRUE(read_file(file_) == xored(original_, 0xC6));
  // The same run again encodes it back.
  expect_run(run({file_, "2"}), "", 0);
  EXPECT_TRUE(read_file(file_) == original_);
}

TEST_F(Cli, ArgumentsAfterTheModeAreIgnored) {
  write_file(file_, original_);
  expect_run(run({file_, "1", "extra", "-x", "3"}), "", 0);
  EXPECT_TRUE(read_file(file_) == xored(original_, 0x3C));
}

TEST_F(Cli, ModeTextSelectsTheKey) {
  const struct {
    const char* mode_text;
    std::uint8_t key;
  } cases[] = {
      {"1", 0x3C},           {"  1", 0x3C},        {"+1", 0x3C},
      {"01", 0x3C},          {"1abc", 0x3C},       {"2", 0xC6},
      {"3", 0x71},           {"abc", 0x9E},        {"", 0x9E},
      {"0", 0x9E},           {"-1", 0x9E},         {"4", 0x9E},
      {"-2147483648", 0x9E}, {"4294967297", 0x9E},  // saturates, no wrap to 1
  };
  for (const auto& c : cases) {
    write_file(file_, original_);
    expect_run(run({file_, c.mode_text}), "", 0);
    EXPECT_TRUE(read_file(file_) == xored(original_, c.key))
        << "mode text \"" << c.mode_text << '"';
  }
}

TEST_F(Cli, RelativePathIsTakenFromTheWorkingDirectory) {
  write_file(file_, original_);
  RunOptions options;
  options.working_directory = dir_.path();
  expect_run(run({"data.bin", "3"}, options), "", 0);
  EXPECT_TRUE(read_file(file_) == xored(original_, 0x71));
}

TEST_F(Cli, MissingFileIsAnOpenErrorWhateverTheMode) {
  for (const char* mode : {"1", "junk", "-7"}) {
    expect_run(run({file_, mode}), kOpenError, -1);
    EXPECT_FALSE(fs::exists(file_));
  }
  expect_run(run({"", "1"}), kOpenError, -1);
}

TEST_F(Cli, EmptyFileSucceedsAndStaysEmpty) {
  write_file(file_, "");
  expect_run(run({file_, "1"}), "", 0);
  EXPECT_EQ(fs::file_size(file_), 0U);
}

TEST_F(Cli, LengthsAtTheEdgesDecodeExactly) {
  // Around every vector width and unroll step, around the sizes from which
  // the buffer is mapped with its pages handed over at once (96 KiB) and
  // for huge pages (384 KiB), and around whole huge pages.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  for (const std::size_t big :
       {std::size_t{96} << 10, std::size_t{128} << 10, std::size_t{384} << 10,
        std::size_t{2} << 20, std::size_t{4} << 20})
    for (const std::size_t n : {big - 1, big, big + 1}) lengths.push_back(n);
  for (const std::size_t length : lengths) {
    const std::string original = every_byte_value(length, 101);
    write_file(file_, original);
    expect_run(run({file_, "3"}), "", 0);
    const std::string got = read_file(file_);
    ASSERT_EQ(got.size(), length);
    ASSERT_TRUE(got == xored(original, 0x71)) << "length " << length;
  }
}

#ifndef _WIN32

TEST_F(Cli, FileOfTwoGibibytesOrMoreIsTooLargeAndLeftSparse) {
  // 2 GiB is the first size too large; a size taken as 32 bits would make
  // 4 GiB an empty file and 4 GiB + 4096 a small one.
  for (const std::int64_t size : {std::int64_t{1} << 31, std::int64_t{1} << 32,
                                  (std::int64_t{1} << 32) + 4096}) {
    write_file(file_, "");
    fs::resize_file(file_, static_cast<std::uintmax_t>(size));
    expect_run(run({file_, "1"}), kTooLarge, -1);
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, size);
    EXPECT_LT(info.st_blocks, 64) << "size " << size;
  }
}

// Under an address-space limit no buffer for the file can be had: the run is
// out of memory, with the file as it was, up to the largest file the tool
// takes (2147483647 bytes, sparse, so that nothing is written or read).
// One byte more is too large, and is refused before any buffer is asked
// for.
TEST_F(Cli, BufferThatCannotBeAllocatedIsOutOfMemory) {
#ifdef DORV_DEC_SANITIZED
  GTEST_SKIP() << "a sanitized binary cannot start under an address-space "
                  "limit; the fault tests cover this path";
#endif
  constexpr std::size_t kLength = std::size_t{64} << 20;
  RunOptions options;
  options.address_space_limit = std::int64_t{48} << 20;
  // The limit binds only where the program's memory is the process's own;
  // qemu's user-mode emulator, for one, maps the tool's memory beyond it, or
  // cannot start under it. A probe linked as the tool is tells.
  RunOptions probe = options;
  probe.program = DORV_DEC_PROBE_EXE;
  const int probed = run_tool({std::to_string(kLength)}, probe).exit_code;
  if (probed == 10)
    GTEST_SKIP() << "a probe got 64 MiB under the 48 MiB address-space "
                    "limit: the limit does not take effect here";
  if (probed != 11)
    GTEST_SKIP() << "a probe could not run under the 48 MiB address-space "
                    "limit (status "
                 << probed << "): the limit cannot be tested here";
  const struct {
    std::int64_t size;
    bool sparse;
    std::string message;
  } cases[] = {
      {std::int64_t{kLength}, false, kOutOfMemory},
      {2147483647, true, kOutOfMemory},
      {2147483648, true, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const std::string original =
        c.sparse ? "" : every_byte_value(static_cast<std::size_t>(c.size));
    write_file(file_, original);
    if (c.sparse) fs::resize_file(file_, static_cast<std::uintmax_t>(c.size));
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    expect_run(run({file_, "1"}, options), c.message, -1);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, c.size);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "something was written";
    if (!c.sparse) {
      EXPECT_TRUE(read_file(file_) == original);
    }
  }
}

// A reader that has gone away, as after `| head`, must not decide whether
// the file is decoded: the run goes on and its status tells the outcome.
TEST_F(Cli, ClosedStandardOutputDoesNotStopTheDecode) {
  write_file(file_, original_);
  RunOptions options;
  options.stdout_closed = true;
  const RunResult result = run_tool({file_, "3"}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(file_) == xored(original_, 0x71));
}

#endif  // !_WIN32

#ifdef _WIN32

TEST_F(Cli, ReadOnlyAttributeIsAWriteOpenError) {
  write_file(file_, original_);
  ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY));
  expect_run(run({file_, "1"}), kWriteOpenError, -2);
  ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(read_file(file_) == original_);
}

TEST_F(Cli, NameOutsideTheAnsiCodePageReachesTheFile) {
  // Japanese: no Western code page can spell it, so a narrow argument
  // vector would turn it into question marks.
  const fs::path name = dir_ / L"\u30C7\u30FC\u30BF-\u65E5\u672C\u8A9E.bin";
  write_file(name, original_);
  expect_run(run({name, "2"}), "", 0);
  EXPECT_TRUE(read_file(name) == xored(original_, 0xC6));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1U) << "the tool made a file of another name";
}

TEST_F(Cli, MessagesEndInCrLfOnTextModeOutput) {
  const RunResult result = run({});
  EXPECT_EQ(result.out,
            "Dorv decode tool (Aug 16 2011) by the dorv_dec project\r\n"
            "usage: dorv_dec <filename> <num>\r\n");
  EXPECT_EQ(result.exit_code, -1);
}

#endif  // _WIN32

}  // namespace
