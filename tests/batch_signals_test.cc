// dorv_dec_batch under signals and waits that only a batch meets: a signal
// sent to one of its threads, and how much of the processor a wait for
// another program's lock takes. A batch stopped by a signal sent to the
// process is in batch_program_test.cc.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

fs::path batch_path() { return tool_path().parent_path() / "dorv_dec_batch"; }

// Writes |bytes| to |path|, making the folders on its way.
void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Returns whether process |pid|, a child, has ended, leaving it to be
// reaped later.
bool has_ended(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits up to 10 s until process |pid| has each of |files| open; returns
// whether it has.
bool wait_until_open(int pid, const std::vector<fs::path>& files) {
  const auto all_open = [&] {
    return std::ranges::all_of(
        files, [pid](const fs::path& file) { return has_open(pid, file); });
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (all_open()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The threads of process |pid|, by their ids.
std::vector<int> threads_of(int pid) {
  std::vector<int> threads;
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator(
           fs::path("/proc") / std::to_string(pid) / "task", error))
    threads.push_back(std::stoi(task.path().filename().string()));
  std::ranges::sort(threads);
  return threads;
}

// Another program's exclusive locks on files, let go when this goes away
// or by let_go().
class HeldLocks {
 public:
  explicit HeldLocks(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        (void)::close(fd);
      }
    }
    held_ = fds_.size() == files.size();
  }
  ~HeldLocks() { let_go(); }
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;

  bool held() const { return held_; }
  void let_go() {
    for (const int fd : fds_) (void)::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  bool held_ = false;
};

// Starts a batch of three files whose locks another program holds, so that
// each of its three threads waits for one; then has |send| send |signal|,
// given the batch's process and thread ids. The batch must end by that
// signal at once, each file named as stopped and as it was.
void expect_a_held_batch_stopped_by(
    int signal,
    const std::function<void(int pid, const std::vector<int>&)>& send) {
  const TempDir dir;
  std::vector<fs::path> files;
  for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
    files.push_back(dir / "tree" / name);
    put_file(files.back(), name);
  }
  HeldLocks locks(files);
  ASSERT_TRUE(locks.held());
  RunOptions options;
  options.program = batch_path();
  const RunningTool tool = start_tool({"-j", "3", "1", dir / "tree"}, options);
  // Each of the three threads waits for the lock of a file of its own.
  EXPECT_TRUE(wait_until_open(tool.pid, files))
      << "the threads never reached the locks";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<int> threads = threads_of(tool.pid);
  EXPECT_GE(threads.size(), 3u);
  send(tool.pid, threads);
  // The locks stay held for as long as the batch may take to end.
  const auto sent = std::chrono::steady_clock::now();
  while (!has_ended(tool.pid) &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(has_ended(tool.pid))
      << "the batch goes on waiting after the signal";
  locks.let_go();
  const RunResult result = finish_tool(tool);
  EXPECT_EQ(result.signal, signal) << "status " << result.exit_code;
  std::string lines;
  for (const fs::path& file : files)
    lines += file.string() + ": Not decoded: stopped by a signal.\n";
  EXPECT_EQ(result.out, lines + "0 decoded, 3 not decoded.\n");
  EXPECT_EQ(result.err, "");
  for (const fs::path& file : files)
    EXPECT_EQ(read_file(file), file.filename().string());
}

// A signal sent to one thread of a batch, as tgkill sends it, ends the
// batch as one sent to the process does: each thread waiting for a lock
// stops, nothing is written, and the program ends by that signal, whether
// the thread was the first or one the batch started.
TEST(BatchSignals, ASignalToOneThreadEndsTheBatchByIt) {
  for (const bool to_first : {false, true}) {
    SCOPED_TRACE(to_first ? "sent to the first thread"
                          : "sent to a thread the batch started");
    expect_a_held_batch_stopped_by(
        SIGTERM, [to_first](int pid, const std::vector<int>& threads) {
          int target = pid;
          if (!to_first) {
            for (const int thread : threads) {
              if (thread != pid) target = thread;
            }
          }
          EXPECT_EQ(::syscall(SYS_tgkill, pid, target, SIGTERM), 0);
        });
  }
}

// The C library keeps signals 32 and 33 for its threads and hides them from
// its own calls, but their default action ends a process all the same: a
// batch, whose every thread holds them back too, stops at one as at any
// other termination signal, and only then ends by it.
TEST(BatchSignals, TheCLibrarysOwnSignalsStopABatchAsTheOthersDo) {
  // Under qemu the guest's 32 and 33 are the emulator's to map.
  if (!emulator_command().empty())
    GTEST_SKIP() << "under an emulator, signals 32 and 33 are the emulator's";
  for (const int signal : {32, 33}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    expect_a_held_batch_stopped_by(signal,
                                   [signal](int pid, const std::vector<int>&) {
                                     EXPECT_EQ(::kill(pid, signal), 0);
                                   });
  }
}

// The processor time process |pid| has taken so far, all its threads, from
// /proc/PID/stat; negative when it cannot be read.
double cpu_seconds_of(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The fields after the name in parentheses, which may hold anything.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long user = -1;
  long long system = -1;
  // The 14th and 15th fields of the line; the state is the 3rd.
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at == 14) user = std::stoll(field);
    if (at == 15) system = std::stoll(field);
  }
  if (user < 0 || system < 0) return -1;
  return static_cast<double>(user + system) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A wait for another program's lock that a signal can break polls the
// lock, and must sleep between its looks: over three seconds of waiting,
// two threads together take well under a tenth of that time of the
// processor, however busy the machine. Then SIGTERM still ends it.
TEST(BatchSignals, AWaitForALockTakesAlmostNoProcessorTime) {
  const TempDir dir;
  std::vector<fs::path> files;
  for (const char* name : {"a.dat", "b.dat"}) {
    files.push_back(dir / "tree" / name);
    put_file(files.back(), name);
  }
  HeldLocks locks(files);
  ASSERT_TRUE(locks.held());
  RunOptions options;
  options.program = batch_path();
  const RunningTool tool = start_tool({"-j", "2", "1", dir / "tree"}, options);
  EXPECT_TRUE(wait_until_open(tool.pid, files))
      << "the threads never reached the locks";
  const double before = cpu_seconds_of(tool.pid);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double after = cpu_seconds_of(tool.pid);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from)
          .count();
  EXPECT_GE(before, 0);
  EXPECT_GE(after, before);
  std::cout << "the wait took " << after - before << " s of the processor in "
            << waited << " s\n";
  ::testing::Test::RecordProperty("cpu_seconds",
                                  std::to_string(after - before));
  EXPECT_LT(after - before, waited / 10) << "the wait spins";
  EXPECT_FALSE(has_ended(tool.pid));
  EXPECT_EQ(::kill(tool.pid, SIGTERM), 0);
  const RunResult result = finish_tool(tool);
  EXPECT_EQ(result.signal, SIGTERM) << "status " << result.exit_code;
  EXPECT_EQ(result.err, "");
  for (const fs::path& file : files)
    EXPECT_EQ(read_file(file), file.filename().string());
}

}  // namespace
