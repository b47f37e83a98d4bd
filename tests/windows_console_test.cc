// Ctrl-C and Ctrl-Break sent to the real binary at known points of a run.
// A console event reaches only programs on a console, so CTest runs this
// test on a pseudo-terminal (script, from util-linux); the tool shares the
// test's console, and the test itself lets the events pass it by.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_io.h"
#include "test_support.h"

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1
// How Windows reports a process that a Ctrl-C or Ctrl-Break ended.
constexpr int kEndedByConsoleEvent = static_cast<int>(0xC000013A);

BOOL WINAPI let_pass(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Sends |event| to every process on the console, this one included, which
// takes no notice of it. Returns 0, or the error that the system reported.
DWORD send_to_console(DWORD event) {
  if (!SetConsoleCtrlHandler(let_pass, TRUE)) return GetLastError();
  return GenerateConsoleCtrlEvent(event, 0) ? 0 : GetLastError();
}

// A handle that reads the file while the tool writes it.
class Watcher {
 public:
  explicit Watcher(const fs::path& file)
      : handle_(
            CreateFileW(file.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Watcher() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits until the byte at |offset| is no longer |old|. Returns false when
  // it has not changed after |seconds| or cannot be read.
  bool wait_for_change(std::int64_t offset, char old, int seconds) const {
    const ULONGLONG until =
        GetTickCount64() + 1000ull * static_cast<unsigned>(seconds);
    while (GetTickCount64() < until) {
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(offset);
      where.OffsetHigh = static_cast<DWORD>(offset >> 32);
      char now = 0;
      DWORD got = 0;
      if (!ReadFile(handle_, &now, 1, &got, &where) || got != 1) return false;
      if (now != old) return true;
    }
    return false;
  }

 private:
  HANDLE handle_;
};

enum class Moment {
  WaitingToRead,     // another program holds the lock exclusively
  WaitingToRewrite,  // another program holds it shared, as a reading run
  DuringTheRewrite,  // the first byte has been written
  AllWritten,        // the last byte has been written, the run goes on
};

struct MomentCase {
  const char* name;
  Moment moment;
  std::size_t length;
};

const MomentCase kMoments[] = {
    {"waiting for the lock to read", Moment::WaitingToRead, 5000},
    {"waiting for the lock to rewrite", Moment::WaitingToRewrite, 5000},
    // Large, so that the rewrite lasts long enough to be caught part-way.
    {"during the rewrite", Moment::DuringTheRewrite, std::size_t{128} << 20},
    {"after the last byte is written", Moment::AllWritten,
     std::size_t{128} << 20},
};

// Sends |event| to a run at each moment. Before the rewrite the run ends at
// once, even while it waits for the lock, and the file is as it was; during
// it the old content is put back first. Only an event that comes after the
// run has settled its outcome may find the file decoded, and then the run
// exits 0. Never anything in between.
void check_every_moment(DWORD event) {
  for (const MomentCase& c : kMoments) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "data.bin";
    const std::string original = every_byte_value(c.length, 7);
    write_file(file, original);
    const std::string decoded = xored(original, kKey);

    FileHandle holder;
    if (c.moment == Moment::WaitingToRead ||
        c.moment == Moment::WaitingToRewrite) {
      ASSERT_EQ(open_regular_file(file, FileAccess::Update, &holder),
                OpenOutcome::Opened);
      ASSERT_EQ(
          lock_file(holder,
                    c.moment == Moment::WaitingToRead ? LockKind::Exclusive
                                                      : LockKind::Shared,
                    false),
          LockOutcome::Locked);
    }
    const Watcher watcher(file);
    RunOptions options;
    options.timeout_seconds = 60;
    const RunningTool tool = start_tool({file, "1"}, options);
    switch (c.moment) {
      case Moment::WaitingToRead:
      case Moment::WaitingToRewrite:
        // Long enough for the run to start and reach the lock.
        EXPECT_EQ(WaitForSingleObject(tool.process, 2000),
                  static_cast<DWORD>(WAIT_TIMEOUT))
            << "the run did not wait for the lock";
        break;
      case Moment::DuringTheRewrite:
        EXPECT_TRUE(watcher.wait_for_change(0, original[0], 30));
        break;
      case Moment::AllWritten:
        EXPECT_TRUE(watcher.wait_for_change(
            static_cast<std::int64_t>(c.length) - 1, original.back(), 30));
        break;
    }
    const DWORD sent = send_to_console(event);
    EXPECT_EQ(sent, 0u) << "the event could not be sent";
    // The lock is held until the run has ended: a run that waited on would
    // time out here.
    const RunResult result = finish_tool(tool);
    close_file(&holder);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, text_mode(kBannerLine));
    const std::string now = read_file(file);
    if (c.moment == Moment::AllWritten && result.exit_code == 0) {
      EXPECT_TRUE(now == decoded) << "a run that exited 0 did not decode";
      std::printf("%s: the event came after the outcome was settled\n", c.name);
    } else {
      EXPECT_EQ(result.exit_code, kEndedByConsoleEvent);
      EXPECT_TRUE(now == original) << "an interrupted run changed the file";
    }
  }
}

TEST(ConsoleEvents, CtrlCAtEveryMomentLeavesNoMix) {
  check_every_moment(CTRL_C_EVENT);
}

TEST(ConsoleEvents, CtrlBreakAtEveryMomentLeavesNoMix) {
  // Some consoles (Wine's among them) cannot generate Ctrl-Break at all.
  const DWORD error = send_to_console(CTRL_BREAK_EVENT);
  if (error != 0)
    GTEST_SKIP() << "this console cannot generate Ctrl-Break: error " << error;
  check_every_moment(CTRL_BREAK_EVENT);
}

}  // namespace
