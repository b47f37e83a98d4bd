// The real binary keeps its promise that a file is never left half decoded:
// when a termination signal arrives at any moment, when another program
// changes the file between the read and the rewrite, when another run of the
// tool overlaps, and when the file system has no room for the rewrite.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1

struct SignalCase {
  const char* call;  // the system call at whose entry the signal arrives
  int signal;
  std::size_t length;
  bool ignored = false;  // the caller set the signal to be ignored
};

// The signal comes at a known point of the run: strace delivers it as the
// tool enters the system call, which then goes ahead as usual.
TEST(Signals, EndTheRunByThatSignalWithTheFileAsItWas) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  const SignalCase cases[] = {
      {"pread64", SIGTERM, 5000},   // during the read
      {"pwrite64", SIGINT, 5000},   // during the only write
      {"fdatasync", SIGHUP, 5000},  // at the flush, all written
      {"pwrite64", SIGQUIT, 0},     // an empty file is never written
      // Every other signal whose default action ends a process, between the
      // writes and the flush: how one asks another program for its
      // progress, a timer, and a real-time signal.
      {"fdatasync", SIGUSR1, 5000},
      {"fdatasync", SIGALRM, 5000},
      {"fdatasync", SIGRTMIN + 2, 5000},
      {"pwrite64", SIGUSR2, 5000},
      {"pread64", SIGPROF, 5000},
      // The rest of them, each of which a run that forgot it would die by
      // with its file half done: abort(3) sent from outside, the CPU-time
      // limits and timers, the old and the power-failure signals, and the
      // first and the last of the real-time signals.
      {"pwrite64", SIGVTALRM, 5000},
      {"fdatasync", SIGABRT, 5000},
      {"fdatasync", SIGXCPU, 5000},
#ifdef SIGSTKFLT
      {"pwrite64", SIGSTKFLT, 5000},
#endif
      {"fdatasync", SIGIO, 5000},
#ifdef SIGPWR
      {"pwrite64", SIGPWR, 5000},
#endif
      {"pwrite64", SIGRTMIN, 5000},
      {"fdatasync", SIGRTMAX, 5000},
      // One the caller ignores, as nohup does, is no request to stop.
      {"fdatasync", SIGHUP, 5000, true},
      {"pwrite64", SIGUSR1, 5000, true},
      // The two that the C library keeps for its threads still end a
      // process by default.
      {"fdatasync", 33, 5000},
      {"pwrite64", 32, 5000},
      // Left ignored by the caller, as a build daemon may, they too are no
      // request to stop.
      {"fdatasync", 33, 5000, true},
      {"pwrite64", 32, 5000, true},
  };
  for (const SignalCase& c : cases) {
    if (c.signal < SIGRTMIN && c.signal >= 32 && !emulator_command().empty()) {
      // The emulator keeps these for itself and delivers none to its guest.
      continue;
    }
    SCOPED_TRACE(std::string(c.call) + " signal " + std::to_string(c.signal) +
                 (c.ignored ? " ignored" : ""));
    TempDir dir;
    const fs::path file = dir / "data.bin";
    const std::string original = every_byte_value(c.length, 11);
    write_file(file, original);
    RunOptions options = strace_signal_options(file, c.call, c.signal, 1);
    if (c.ignored) options.ignored_signals = {c.signal};
    const RunResult result = run_tool({file, "1"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kBannerLine);
    if (c.length == 0 || c.ignored) {
      // No write call ever comes, or the signal is dropped as it arrives:
      // nothing interrupts the run.
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_TRUE(read_file(file) == xored(original, kKey));
    } else {
      if (c.signal >= SIGRTMIN && !emulator_command().empty()) {
        // The emulator numbers the real-time signals of its guest apart
        // from the host's, so the one that ends it is another real-time
        // signal: the host's first one (SIGRTMIN) is its guest's 32, the
        // kernel's first.
        EXPECT_GE(result.signal, 32);
        EXPECT_LE(result.signal, SIGRTMAX);
      } else if (c.signal < SIGRTMIN && c.signal >= 32 && result.signal == 0) {
        // strace passes on how the tool ended by ending the same way, but the
        // C library keeps it from raising these two: it exits with 128 plus
        // the signal instead.
        EXPECT_EQ(result.exit_code, 128 + c.signal);
      } else {
        EXPECT_EQ(result.signal, c.signal);
      }
      EXPECT_TRUE(read_file(file) == original);
    }
  }
}

// Many runs on one large file, each sent SIGINT or SIGTERM at a random
// moment: whatever the moment, a run that ended by the signal left the file
// as it was, and a run that exited 0 decoded it.
TEST(Signals, AtRandomMomentsNeverLeaveAMix) {
  TempDir dir;
  const fs::path file = dir / "data.bin";
  std::string content = every_byte_value(std::size_t{24} << 20, 1);
  write_file(file, content);

  // How long one whole run takes here, so that the signals spread over all
  // of a run's steps.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(run_tool({file, "1"}).exit_code, 0);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
  content = xored(content, kKey);
  ASSERT_TRUE(read_file(file) == content);

  std::mt19937 random(8);
  int interrupted = 0;
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunningTool tool = start_tool({file, "1"});
    std::this_thread::sleep_for(std::chrono::microseconds(
        random() % static_cast<unsigned>(micros + micros / 4 + 1)));
    ::kill(tool.pid, run % 2 == 0 ? SIGINT : SIGTERM);
    const RunResult result = finish_tool(tool);
    EXPECT_EQ(result.err, "");
    const std::string now = read_file(file);
    if (result.signal != 0) {
      ++interrupted;
      EXPECT_TRUE(result.signal == SIGINT || result.signal == SIGTERM);
      EXPECT_TRUE(now == content) << "a run ended by a signal changed the file";
    } else {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.out, kBannerLine);
      content = xored(content, kKey);
      EXPECT_TRUE(now == content) << "a run that exited 0 did not decode";
    }
    content = now;
  }
  EXPECT_GT(interrupted, 0) << "no signal arrived while a run was going on";
}

// When another program acts: after the tool has read the file and before it
// checks it again to rewrite it, or while the tool waits for the lock that
// another run holds, before it has read anything.
enum class Moment { AfterRead, LockWait };

struct GapCase {
  const char* name;
  Moment moment;
  // What happens to the file meanwhile; |pid| is the tool's.
  std::function<void(const fs::path& file, int pid)> act;
  std::string message;
  int status;  // exit status, or 0 with |signal|
  int signal;  // the signal that must end the run, or 0
  std::function<std::string(const std::string& original)> result;
};

// Another program acts between the tool's read and its rewrite. The build
// whose file calls pass through a seam holds the tool there (the very code
// of the tool otherwise); the test acts, and the tool goes on. A change
// while the tool waits for the lock, before its read, is simply read.
#ifdef DORV_DEC_FAULTY_EXE
TEST(ChangeBetweenReadAndRewrite, IsSeenAndNothingOfOursIsWritten) {
  const auto wait_a_tick = [] {
    // Past a tick of the clock that stamps modification times, as any later
    // change by a person or program would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  const auto edit = [&](const fs::path& file) {
    wait_a_tick();
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write("edit", 4);
  };
  const auto edited = [](const std::string& o) {
    std::string e = o;
    std::copy_n("edit", 4, e.begin() + 100);
    return e;
  };
  const GapCase cases[] = {
      {"nothing", Moment::AfterRead, [](const fs::path&, int) {}, "", 0, 0,
       [](const std::string& o) { return xored(o, kKey); }},
      {"a new file renamed over the name", Moment::AfterRead,
       [](const fs::path& file, int) {
         write_file(file.string() + ".new", "saved by an editor");
         fs::rename(file.string() + ".new", file);
       },
       kFileChanged, -2, 0,
       [](const std::string&) { return std::string("saved by an editor"); }},
      {"bytes written in place", Moment::AfterRead,
       [&](const fs::path& file, int) { edit(file); }, kFileChanged, -2, 0,
       edited},
      // As `touch -r`, `rsync --inplace -t` or a tag editor leave it.
      {"bytes written in place, the modification time put back",
       Moment::AfterRead,
       [&](const fs::path& file, int) {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         edit(file);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       kFileChanged, -2, 0, edited},
      {"cut short", Moment::AfterRead,
       [&](const fs::path& file, int) {
         wait_a_tick();
         fs::resize_file(file, 1000);
       },
       kFileChanged, -2, 0,
       [](const std::string& o) { return o.substr(0, 1000); }},
      {"Ctrl-C between the read and the rewrite", Moment::AfterRead,
       [](const fs::path&, int pid) { ::kill(pid, SIGINT); }, "", 0, SIGINT,
       [](const std::string& o) { return o; }},
      {"bytes written in place while the tool waits for the lock",
       Moment::LockWait, [&](const fs::path& file, int) { edit(file); }, "", 0,
       0, [&](const std::string& o) { return xored(edited(o), kKey); }},
      {"Ctrl-C while the tool waits for the lock", Moment::LockWait,
       [](const fs::path&, int pid) { ::kill(pid, SIGINT); }, "", 0, SIGINT,
       [](const std::string& o) { return o; }},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "data.bin";
    const std::string original = every_byte_value(70000, 2);
    write_file(file, original);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(held, &info), 0);
    RunOptions options;
    if (c.moment == Moment::LockWait) {
      ASSERT_EQ(::flock(held, LOCK_SH), 0);
    } else {
      options.program = DORV_DEC_FAULTY_EXE;
      options.environment = {"DORV_DEC_FAULT=pause_before_check:500"};
    }

    const RunningTool tool = start_tool({file, "1"}, options);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto there = [&] {
      return c.moment == Moment::LockWait
                 ? lock_waiter_on(info.st_ino)
                 : fs::exists(file.string() + ".paused");
    };
    while (!there() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(there()) << "the tool never got there";
    c.act(file, tool.pid);
    ::close(held);
    const RunResult result = finish_tool(tool);

    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kBannerLine + c.message);
    EXPECT_EQ(result.signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(result.exit_code, reported_exit(c.status));
    }
    EXPECT_TRUE(read_file(file) == c.result(original));
  }
}
#endif

// Runs of the tool that overlap on one file, started together or a little
// apart: each waits its turn and decodes what the one before it left, so
// every run decodes the file whole, and it ends decoded once for each.
TEST(OverlappingRuns, NeverBothDecodeOneContent) {
  TempDir dir;
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(std::size_t{4} << 20, 4);
  std::mt19937 random(11);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(file, original);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<RunningTool> tools;
    for (int i = 0; i < 5; ++i) {
      if (round % 2 == 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
      tools.push_back(start_tool({file, "1"}));
    }
    int decoded = 0;
    for (const RunningTool& tool : tools) {
      const RunResult result = finish_tool(tool);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, kBannerLine);
      EXPECT_EQ(result.exit_code, 0);
      if (result.exit_code == 0) ++decoded;
    }
    EXPECT_EQ(decoded, 5);
    const std::string want =
        decoded % 2 == 1 ? xored(original, kKey) : original;
    EXPECT_TRUE(read_file(file) == want)
        << decoded << " runs say they decoded, but the file disagrees";
  }
}

// Options that hold the tool for |pause| in the flush of its rewrite, the
// moment between a rewrite and its settled outcome, and deliver |signal| (if
// not 0) as it enters that flush.
RunOptions held_at_flush(const fs::path& file, int signal,
                         std::chrono::milliseconds pause) {
  RunOptions options = strace_signal_options(file, "fdatasync", SIGTERM, 1);
  std::string inject =
      "inject=fdatasync:delay_exit=" + std::to_string(pause.count() * 1000) +
      ":when=1";
  if (signal != 0) inject += ":signal=" + std::to_string(signal);
  options.prefix.back() = inject;
  return options;
}

// Waits up to 10 s for |done|; returns whether it came.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A run interrupted after its rewrite is written, during its flush, still
// has to undo it. A second run started in that moment must not take the
// rewritten content for the file's: it waits until the first has put the
// old content back, so the file ends XORed once for each run that exited
// 0.
TEST(OverlappingRuns, NoneTakesARewriteThatIsStillToBeUndone) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(64 * 1024, 7);
  write_file(file, original);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);

  const RunningTool first =
      start_tool({file, "1"},
                 held_at_flush(file, SIGTERM, std::chrono::milliseconds(1500)));
  // The first run's rewrite is in place; it is now held in the flush, with
  // the signal pending.
  ASSERT_TRUE(
      wait_until([&] { return read_file(file) == xored(original, kKey); }));
  const RunningTool second = start_tool({file, "1"});
  EXPECT_TRUE(wait_until([&] { return lock_waiter_on(info.st_ino); }))
      << "the second run did not wait for the first";
  const RunResult interrupted = finish_tool(first);
  const RunResult other = finish_tool(second);

  EXPECT_EQ(interrupted.err, "");
  EXPECT_EQ(interrupted.out, kBannerLine);
  EXPECT_EQ(interrupted.signal, SIGTERM);
  EXPECT_EQ(other.err, "");
  EXPECT_EQ(other.signal, 0);
  EXPECT_EQ(other.out, kBannerLine);
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_TRUE(read_file(file) == xored(original, kKey))
      << "the second run exited 0, but the file is not decoded once";
}

// Another program writes the file while the tool's flush is under way, and
// a signal then asks the tool to undo its rewrite: that would write the old
// bytes over the other program's change. The tool writes nothing, says the
// file is damaged, and its exit status says so too, although a signal came.
TEST(RestoreAfterAnotherProgramsChange, WritesNothingAndSaysSo) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path file = dir / "data.bin";
  const std::string original = every_byte_value(4096, 12);
  write_file(file, original);
  const std::string decoded = xored(original, kKey);

  const RunningTool tool =
      start_tool({file, "1"},
                 held_at_flush(file, SIGTERM, std::chrono::milliseconds(600)));
  ASSERT_TRUE(wait_until([&] { return read_file(file) == decoded; }));
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.write("EDIT", 4);
  }
  const RunResult result = finish_tool(tool);

  std::string want = decoded;
  std::copy_n("EDIT", 4, want.begin() + 10);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBannerLine + std::string(kFileDamaged));
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, reported_exit(-2));
  EXPECT_TRUE(read_file(file) == want) << "the other program's edit is lost";
}

// Until the tool holds the file, nothing is at stake and a signal ends the
// run at once: here while the banner waits for room in a full pipe.
TEST(Signals, EndARunThatHasNotTouchedTheFileAtOnce) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    TempDir dir;
    const fs::path file = dir / "data.bin";
    const std::string original = every_byte_value(5000, 13);
    write_file(file, original);
    RunOptions options;
    options.stdout_full = true;
    options.timeout_seconds = 5;
    const RunningTool tool = start_tool({file, "1"}, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(tool.pid, signal);
    const RunResult result = finish_tool(tool);
    EXPECT_FALSE(result.timed_out) << "the signal did not end the run";
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, signal);
    EXPECT_TRUE(read_file(file) == original);
  }
}

// The same moment after a rewrite that failed, which the first run must
// undo: the second run waits for that too. The failures come from the
// build whose file calls can be made to fail, held once its outcome is
// settled, just before its close.
#ifdef DORV_DEC_FAULTY_EXE
TEST(OverlappingRuns, NoneTakesAFailedRewriteThatIsStillToBeUndone) {
  const std::string original = every_byte_value(3 * 4096 + 5, 9);
  for (const std::string fault :
       {"fail:sync", "write_budget:4096", "write_budget:4096,overreach"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    const fs::path file = dir / "data.bin";
    write_file(file, original);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    RunOptions faulty;
    faulty.program = DORV_DEC_FAULTY_EXE;
    faulty.environment = {"DORV_DEC_FAULT=" + fault + ",pause_at_close:1500"};

    const RunningTool first = start_tool({file, "1"}, faulty);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(file.string() + ".paused"); }));
    const RunningTool second = start_tool({file, "1"});
    EXPECT_TRUE(wait_until([&] { return lock_waiter_on(info.st_ino); }))
        << "the second run did not wait for the first";
    const RunResult failed = finish_tool(first);
    const RunResult other = finish_tool(second);

    EXPECT_EQ(failed.err, "");
    EXPECT_EQ(failed.out, std::string(kBannerLine) + kWriteError);
    EXPECT_EQ(failed.exit_code, reported_exit(-2));
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.out, kBannerLine);
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_TRUE(read_file(file) == xored(original, kKey))
        << "one run exited 0, but the file is not decoded once";
  }
}
#endif

// Pairs of runs on one file on the disk, where a flush takes real time: the
// first of each pair is sent a signal that ends a process at a random
// moment, the second starts at a random moment of the first. After every
// pair the file is the last content XORed once for each run that exited 0.
// The file is made in the build tree, since the temporary directory may be
// in memory.
TEST(OverlappingRuns, InterruptedOrNotTheFileCountsEverySuccess) {
  TempDir dir(fs::current_path());
  const fs::path file = dir / "data.bin";
  std::string content = every_byte_value(std::size_t{8} << 20, 3);
  write_file(file, content);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(run_tool({file, "1"}).exit_code, 0);
  const auto micros = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - begin)
          .count());
  content = xored(content, kKey);

  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM};
  std::mt19937 random(17);
  int interrupted = 0;
  for (int pair = 0; pair < 30; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const int signal =
        signals[static_cast<std::size_t>(pair) % std::size(signals)];
    const auto kill_at =
        static_cast<unsigned>(random() % (micros + micros / 4 + 1));
    const auto second_at = static_cast<unsigned>(random() % (micros + 1));
    const RunningTool first = start_tool({file, "1"});
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::min(kill_at, second_at)));
    RunningTool second{};
    if (second_at <= kill_at) {
      second = start_tool({file, "1"});
      std::this_thread::sleep_for(
          std::chrono::microseconds(kill_at - second_at));
      ::kill(first.pid, signal);
    } else {
      ::kill(first.pid, signal);
      std::this_thread::sleep_for(
          std::chrono::microseconds(second_at - kill_at));
      second = start_tool({file, "1"});
    }
    int successes = 0;
    for (const RunningTool& tool : {first, second}) {
      const RunResult result = finish_tool(tool);
      EXPECT_EQ(result.err, "");
      if (result.signal != 0) {
        ++interrupted;
        EXPECT_EQ(result.signal, signal);
        // A signal before the run has started ends it before its banner.
        EXPECT_TRUE(result.out.empty() || result.out == kBannerLine);
      } else {
        // The second run waits for the first; neither sees the other's
        // rewrite as a change.
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, kBannerLine);
        if (result.exit_code == 0) ++successes;
      }
    }
    const std::string now = read_file(file);
    const std::string want =
        successes % 2 == 1 ? xored(content, kKey) : content;
    EXPECT_TRUE(now == want)
        << successes << " runs exited 0, but the file disagrees";
    content = now;
  }
  EXPECT_GT(interrupted, 0) << "no signal arrived while a run was going on";
}

// A file system of our own, mounted for one test and gone after it. Mounting
// needs root, which CI has.
class ScratchMount {
 public:
  // |setup| makes and mounts the file system at |dir|; a shell command.
  ScratchMount(const TempDir& dir, const std::string& setup)
      : point_(dir / "mnt") {
    fs::create_directory(point_);
    mounted_ = std::system(setup.c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& point() const { return point_; }

 private:
  fs::path point_;
  bool mounted_ = false;
};

std::uint64_t available_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return 0;
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}

std::int64_t allocated_blocks(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_blocks;
}

// A rewrite that the free space cannot hold is never begun: on a
// copy-on-write file system every rewritten block needs a new one, and a
// sparse file's holes need blocks everywhere.
TEST(TooLittleSpace, NothingIsWrittenAndTheSpaceIsAsBefore) {
  if (const std::string why = why_no_loop_mount(); !why.empty())
    GTEST_SKIP() << why;
  struct SpaceCase {
    const char* name;
    std::string setup;   // %M stands for the mount point, %D for the directory
    double fill;         // the share of the free space its data take
    std::size_t length;  // its size, the rest holes; 0: no holes
  };
  const SpaceCase cases[] = {
      // A file that takes 60% of the free space: no room to write it anew.
      {"btrfs",
       "truncate -s 256M %D/image && mkfs.btrfs -q %D/image >/dev/null && "
       "mount -o loop %D/image %M",
       0.6, 0},
      {"sparse file on tmpfs", "mount -t tmpfs -o size=4m tmpfs %M", 0.01,
       std::size_t{64} << 20},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string setup = c.setup;
    for (std::size_t at; (at = setup.find("%D")) != std::string::npos;)
      setup.replace(at, 2, dir.path().string());
    for (std::size_t at; (at = setup.find("%M")) != std::string::npos;)
      setup.replace(at, 2, (dir / "mnt").string());
    ScratchMount mount(dir, setup);
    ASSERT_TRUE(mount.mounted()) << setup;
    const fs::path file = mount.point() / "data.bin";
    const auto dense = static_cast<std::size_t>(
        static_cast<double>(available_bytes(mount.point())) * c.fill);
    const std::size_t length = c.length == 0 ? dense : c.length;
    const std::string head = every_byte_value(dense, 6);
    write_file(file, head);
    fs::resize_file(file, length);
    ::sync();
    const std::uint64_t space_before = available_bytes(mount.point());
    const std::int64_t blocks_before = allocated_blocks(file);

    const RunResult result = run_tool({file, "1"});

    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string(kBannerLine) + kWriteError);
    EXPECT_EQ(result.exit_code, reported_exit(-2));
    EXPECT_EQ(allocated_blocks(file), blocks_before);
    ::sync();
    EXPECT_EQ(available_bytes(mount.point()), space_before);
    const std::string got = read_file(file);
    EXPECT_EQ(got.size(), length);
    EXPECT_TRUE(got.compare(0, head.size(), head) == 0 &&
                got.find_first_not_of('\0', head.size()) == std::string::npos)
        << "the file was written to";
  }
}

}  // namespace
