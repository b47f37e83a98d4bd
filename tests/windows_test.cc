// What only Windows has: the lock between runs as LockFileEx takes it, paths
// longer than the 260 characters of MAX_PATH, and the console handler. The
// real binary runs on real files, as in the other suites.
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_io.h"
#include "test_support.h"

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1

FileHandle open_for(const fs::path& file, FileAccess access) {
  FileHandle handle;
  EXPECT_EQ(open_regular_file(file, access, &handle), OpenOutcome::Opened);
  return handle;
}

struct LockCase {
  LockKind held;
  LockKind asked;
  LockOutcome outcome;
};

// Two handles of one file, as two runs have: shared locks go together, an
// exclusive one goes with nothing; asked without waiting, a conflict is
// Busy at once.
TEST(Lock, ConflictsAsBetweenRunsAndAsksNoWait) {
  TempDir dir;
  const fs::path file = dir / "data.bin";
  write_file(file, every_byte_value(100));
  const LockCase cases[] = {
      {LockKind::Shared, LockKind::Shared, LockOutcome::Locked},
      {LockKind::Shared, LockKind::Exclusive, LockOutcome::Busy},
      {LockKind::Exclusive, LockKind::Shared, LockOutcome::Busy},
      {LockKind::Exclusive, LockKind::Exclusive, LockOutcome::Busy},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.held)) + " then " +
                 std::to_string(static_cast<int>(c.asked)));
    const FileHandle first = open_for(file, FileAccess::Read);
    const FileHandle second = open_for(file, FileAccess::Update);
    ASSERT_EQ(lock_file(first, c.held, false), LockOutcome::Locked);
    EXPECT_EQ(lock_file(second, c.asked, false), c.outcome);
  }
}

// The lock covers no data: while it is held, any handle reads and writes the
// file as if there were none, as with flock() on POSIX.
TEST(Lock, LeavesTheDataFreeToEveryHandle) {
  TempDir dir;
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(100);
  write_file(file, original);
  const FileHandle holder = open_for(file, FileAccess::Update);
  ASSERT_EQ(lock_file(holder, LockKind::Exclusive, false), LockOutcome::Locked);
  const FileHandle other = open_for(file, FileAccess::Update);
  unsigned char bytes[100];
  ASSERT_EQ(read_at(other, bytes, sizeof bytes, 0), 100);
  const std::string replaced = xored(original, kKey);
  ASSERT_EQ(write_at(other, replaced.data(), replaced.size(), 0), 100);
  EXPECT_TRUE(read_file(file) == replaced);
}

// The lock stays held while any duplicate of the handle is open, and goes
// when the last one closes: a run waits all that time and then decodes.
TEST(Lock, RunWaitsUntilTheLastDuplicateCloses) {
  TempDir dir;
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(5000, 9);
  write_file(file, original);
  FileHandle first = open_for(file, FileAccess::Update);
  ASSERT_EQ(lock_file(first, LockKind::Exclusive, false), LockOutcome::Locked);
  // A second system handle of the same open file, as a child that inherits
  // it would hold.
  HANDLE copy = nullptr;
  const HANDLE self = GetCurrentProcess();
  ASSERT_TRUE(
      DuplicateHandle(self, reinterpret_cast<HANDLE>(_get_osfhandle(first.fd)),
                      self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(close_file(&first));
  const RunningTool tool = start_tool({file, "1"});
  EXPECT_EQ(WaitForSingleObject(tool.process, 3000),
            static_cast<DWORD>(WAIT_TIMEOUT))
      << "the run did not wait for the duplicate's lock";
  EXPECT_TRUE(read_file(file) == original);
  ASSERT_TRUE(CloseHandle(copy));
  const RunResult result = finish_tool(tool);
  expect_run(result, "", 0);
  EXPECT_TRUE(read_file(file) == xored(original, kKey));
}

// Runs of the tool started together on one file: each waits its turn, so
// every one decodes the file whole and it ends decoded once for each.
TEST(OverlappingRuns, NeverBothDecodeOneContent) {
  TempDir dir;
  const fs::path file = dir / "data.bin";
  // Large enough that a run's read and rewrite outlast the spread of the
  // runs' starts under an emulator.
  const std::string original = every_byte_value(std::size_t{64} << 20, 4);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(file, original);
    std::vector<RunningTool> tools;
    for (int i = 0; i < 6; ++i) tools.push_back(start_tool({file, "1"}));
    int decoded = 0;
    for (const RunningTool& tool : tools) {
      const RunResult result = finish_tool(tool);
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.err, "");
      // Each waits its turn and decodes what the one before it left.
      EXPECT_EQ(result.out, text_mode(kBannerLine));
      EXPECT_EQ(result.exit_code, 0);
      if (result.exit_code == 0) ++decoded;
    }
    EXPECT_EQ(decoded, 6);
    const std::string want =
        decoded % 2 == 1 ? xored(original, kKey) : original;
    EXPECT_TRUE(read_file(file) == want)
        << decoded << " runs say they decoded, but the file disagrees";
  }
}

// The \\?\ form reaches a path of any length, where the plain form stops at
// 260 characters.
fs::path unlimited(const fs::path& absolute) {
  return fs::path(L"\\\\?\\" + absolute.native());
}

// A file whose full path is over 260 characters, named as a user would name
// it: absolute, and relative to a working directory whose own path is short.
TEST(LongPath, FileBeyondMaxPathDecodes) {
  TempDir dir;
  fs::path relative;
  for (int level = 0; level < 6; ++level)
    relative /= std::string(50, static_cast<char>('a' + level));
  fs::create_directories(unlimited(dir.path() / relative));
  relative /= "data.bin";
  const fs::path absolute = dir.path() / relative;
  ASSERT_GT(absolute.native().size(), 300u);
  const std::string original = every_byte_value(5000, 2);
  struct Case {
    const char* name;
    fs::path argument;
    fs::path working_directory;
  };
  // The \\?\ form takes a path as it is, so the tool must resolve . and ..
  // and turn / into \ first.
  const std::wstring first = relative.begin()->native();
  const fs::path roundabout(L"./" + first + L"/../" +
                            relative.generic_wstring());
  const Case cases[] = {
      {"absolute", absolute, {}},
      {"relative", relative, dir.path()},
      {"relative, with . and .. and /", roundabout, dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(unlimited(absolute), original);
    RunOptions options;
    options.working_directory = c.working_directory;
    const RunResult result = run_tool({c.argument, "1"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, text_mode(kBannerLine));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(read_file(unlimited(absolute)) == xored(original, kKey));
  }
}

}  // namespace
