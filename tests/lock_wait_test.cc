// A run that waits for another holder of the file's lock has written
// nothing yet, so a termination signal must end it at once, not once the
// other holder lets go, which may be never.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

// Returns whether process |pid|, a child, has ended, leaving it to be
// reaped later.
bool has_ended(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

struct LockWaitCase {
  const char* name;
  int held;  // LOCK_EX or LOCK_SH, as another program holds the file
  int signal;
};

TEST(LockWait, EndsByASignalWhileTheLockIsStillHeld) {
  // Another holder's lock, exclusive or shared, keeps a run that is to
  // rewrite the file waiting before it has written anything.
  const LockWaitCase cases[] = {
      {"exclusive lock held, SIGTERM", LOCK_EX, SIGTERM},
      {"exclusive lock held, SIGHUP", LOCK_EX, SIGHUP},
      {"shared lock held, SIGTERM", LOCK_SH, SIGTERM},
      {"shared lock held, SIGINT", LOCK_SH, SIGINT},
  };
  for (const LockWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "data.bin";
    const std::string original = every_byte_value(70000, 3);
    write_file(file, original);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, c.held), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(held, &info), 0);

    const RunningTool tool = start_tool({file, "1"});
    const auto waiting_by =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lock_waiter_on(info.st_ino) &&
           std::chrono::steady_clock::now() < waiting_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(lock_waiter_on(info.st_ino)) << "the tool never waited";
    ::kill(tool.pid, c.signal);
    // The lock stays held for as long as the run may take to end.
    const auto ended_by =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!has_ended(tool.pid) &&
           std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(has_ended(tool.pid))
        << "the run goes on waiting for the lock after the signal";
    ::close(held);
    const RunResult result = finish_tool(tool);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kBannerLine);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_TRUE(read_file(file) == original) << "the file changed";
  }
}

}  // namespace
