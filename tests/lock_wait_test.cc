// A run that waits for another holder of the file's lock has written
// nothing yet, so a termination signal must end it at once, not once the
// other holder lets go, which may be never. The same goes for a run whose
// open waits for another program's lease on the file to be broken, and that
// run decodes the file once the lease is gone.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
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

// Where the test can take a lease: the system's temporary directory, or
// /dev/shm (tmpfs) where that has none (overlayfs, a network file system).
// Returns "" and sets |*place|, or says why there is no such place. Only the
// file's owner, or a process with CAP_LEASE, may take one.
std::string why_no_lease(fs::path* place) {
  std::string why;
  for (const fs::path& parent :
       {fs::temp_directory_path(), fs::path("/dev/shm")}) {
    std::error_code missing;
    if (!fs::is_directory(parent, missing)) continue;
    const TempDir dir(parent);
    write_file(dir / "probe", "probe");
    const int fd = ::open((dir / "probe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      ::close(fd);
      *place = parent;
      return "";
    }
    why += (why.empty() ? "" : "; ") + parent.string() + ": " +
           std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  return "no read lease (F_SETLEASE) can be had here: " + why;
}

// Another program's read lease on a file, as a Samba server's kernel
// oplocks or an NFS server's delegations put on files their clients have
// open: a child process takes it, tells when the kernel asks it to let go,
// and lets go after |release_after|, or never when that is negative.
class LeaseHolder {
 public:
  LeaseHolder(const fs::path& file, std::chrono::milliseconds release_after) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      hold(file, release_after, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
    leased_ = pid_ > 0 && next_report() == 'L';
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (report_ >= 0) ::close(report_);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool leased() const { return leased_; }

  // Waits up to 10 s for the kernel to start breaking the lease; returns
  // whether it did, and when.
  bool wait_for_break(std::chrono::steady_clock::time_point* when) {
    const bool broken = next_report() == 'B';
    *when = std::chrono::steady_clock::now();
    return broken;
  }

 private:
  // In the child: only async-signal-safe calls.
  [[noreturn]] static void hold(const fs::path& file,
                                std::chrono::milliseconds release_after,
                                int report) {
    // The kernel asks for the lease back with SIGIO, whose default action
    // would end the holder.
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    (void)::sigprocmask(SIG_BLOCK, &io, nullptr);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) ::_exit(1);
    (void)!::write(report, "L", 1);
    while (::sigwaitinfo(&io, nullptr) < 0) {
    }
    (void)!::write(report, "B", 1);
    if (release_after.count() >= 0) {
      const timespec pause{
          static_cast<time_t>(release_after.count() / 1000),
          static_cast<long>(release_after.count() % 1000 * 1000000)};
      while (::nanosleep(&pause, nullptr) != 0) {
      }
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    for (;;) ::pause();
  }

  char next_report() const {
    pollfd ready{report_, POLLIN, 0};
    char got = 0;
    if (::poll(&ready, 1, 10000) != 1 || ::read(report_, &got, 1) != 1)
      return 0;
    return got;
  }

  int pid_ = -1;
  int report_ = -1;
  bool leased_ = false;
};

// /proc/sys/fs/lease-break-time, the seconds the kernel gives a lease holder
// to let go, set for as long as this lives and then put back. It is the
// whole system's: kept short, and put back on every path out of the test.
// Test runs of other builds may do the same at the same time, so each holds
// a lock on the file itself meanwhile, and none takes another's short time
// for the one to put back.
class LeaseBreakTime {
 public:
  explicit LeaseBreakTime(int seconds)
      : lock_(::open(kPath, O_RDONLY | O_CLOEXEC)) {
    if (lock_ >= 0) {
      while (::flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    std::ifstream in(kPath);
    if (!(in >> old_)) {
      why_ = "cannot read " + std::string(kPath);
      return;
    }
    if (!put(seconds)) {
      why_ = "cannot set " + std::string(kPath) +
             " (root only): " + std::strerror(errno);
      old_ = -1;
    }
  }
  ~LeaseBreakTime() {
    if (old_ >= 0) {
      EXPECT_TRUE(put(old_)) << "could not put back " << kPath;
    }
    if (lock_ >= 0) ::close(lock_);
  }
  LeaseBreakTime(const LeaseBreakTime&) = delete;
  LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;

  const std::string& why_not() const { return why_; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/lease-break-time";
  static bool put(int seconds) {
    std::ofstream out(kPath);
    out << seconds << '\n';
    out.flush();
    if (!out) return false;
    std::ifstream in(kPath);
    int now = -1;
    return (in >> now) && now == seconds;
  }
  int lock_;
  int old_ = -1;
  std::string why_;
};

struct LeaseCase {
  const char* name;
  std::chrono::milliseconds release_after;  // negative: never
  int signal;                               // sent once the run waits; 0: none
  // How long the run may wait once the kernel began to break the lease.
  std::chrono::milliseconds shortest;
  std::chrono::milliseconds longest;
};

// Runs the tool on a file under another's read lease, as |c| says, and
// checks the outcome: decoded once the lease is gone, or ended by the
// signal at once with the file as it was.
void expect_lease_case(const fs::path& place, const LeaseCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir(place);
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(70000, 9);
  write_file(file, original);
  LeaseHolder holder(file, c.release_after);
  ASSERT_TRUE(holder.leased()) << "the lease could not be taken";

  const RunningTool tool = start_tool({file, "1"});
  std::chrono::steady_clock::time_point broken;
  EXPECT_TRUE(holder.wait_for_break(&broken))
      << "the run never asked for the lease to be broken";
  if (c.signal != 0) ::kill(tool.pid, c.signal);
  const RunResult result = finish_tool(tool);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - broken);
  std::cout << c.name << ": the run ended " << waited.count()
            << " ms after the lease began to be broken\n";
  ::testing::Test::RecordProperty(c.name, std::to_string(waited.count()));

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBannerLine);
  EXPECT_GE(waited, c.shortest) << "the run did not wait for the lease";
  EXPECT_LE(waited, c.longest);
  if (c.signal != 0) {
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_TRUE(read_file(file) == original) << "the file changed";
  } else {
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(read_file(file) == xored(original, 0x3C))
        << "the file is not decoded";
  }
}

TEST(LeaseWait, OpensOnceTheHolderLetsGoAndASignalEndsTheWait) {
  fs::path place;
  if (const std::string why = why_no_lease(&place); !why.empty())
    GTEST_SKIP() << why;
  using std::chrono::milliseconds;
  const LeaseCase cases[] = {
      {"holder lets go after 0.3 s", milliseconds(300), 0, milliseconds(250),
       milliseconds(5000)},
      // The lease may last 45 s by default; the signal must not wait for it.
      {"holder never lets go, SIGTERM", milliseconds(-1), SIGTERM,
       milliseconds(0), milliseconds(5000)},
      {"holder never lets go, SIGINT", milliseconds(-1), SIGINT,
       milliseconds(0), milliseconds(5000)},
  };
  for (const LeaseCase& c : cases) expect_lease_case(place, c);
}

TEST(LeaseWait, OpensOnceTheKernelEndsALeaseNeverLetGo) {
  fs::path place;
  if (const std::string why = why_no_lease(&place); !why.empty())
    GTEST_SKIP() << why;
  // A short lease-break-time, so that the kernel ends the lease soon.
  const LeaseBreakTime break_time(1);
  if (!break_time.why_not().empty()) GTEST_SKIP() << break_time.why_not();
  using std::chrono::milliseconds;
  expect_lease_case(
      place, {"holder never lets go, lease-break-time 1 s", milliseconds(-1), 0,
              milliseconds(900), milliseconds(10000)});
}

// In a batch the signals are held back from the start, so a wait for a
// lease to be broken is one that a signal must break: SIGTERM while the
// holder never lets go ends the batch by it at once, not when the kernel
// ends the lease (45 s by default), with the file as it was.
TEST(LeaseWait, ASignalEndsABatchsWaitForALease) {
  fs::path place;
  if (const std::string why = why_no_lease(&place); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir(place);
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(70000, 5);
  write_file(file, original);
  LeaseHolder holder(file, std::chrono::milliseconds(-1));
  ASSERT_TRUE(holder.leased()) << "the lease could not be taken";
  RunOptions options;
  options.program = tool_path().parent_path() / "dorv_dec_batch";
  const RunningTool tool = start_tool({"1", file}, options);
  std::chrono::steady_clock::time_point broken;
  EXPECT_TRUE(holder.wait_for_break(&broken))
      << "the batch never asked for the lease to be broken";
  // Well into the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(tool.pid, SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  const RunResult result = finish_tool(tool);
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_FALSE(result.timed_out);
  EXPECT_LT(waited, std::chrono::seconds(5))
      << "the batch waited for the lease after the signal";
  EXPECT_EQ(result.signal, SIGTERM) << "status " << result.exit_code;
  EXPECT_EQ(result.out, file.string() +
                            ": Not decoded: stopped by a signal.\n"
                            "0 decoded, 1 not decoded.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(file) == original) << "the file changed";
}

}  // namespace
