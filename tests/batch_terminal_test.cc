// dorv_dec_batch on a terminal: a pseudo-terminal as its standard output,
// its standard error, or both. The line of progress goes to standard error
// only while that is a terminal, is wiped before every line of output, and
// is gone at the end, so that the lines read as they would without it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

fs::path batch_path() { return tool_path().parent_path() / "dorv_dec_batch"; }

// A pseudo-terminal in raw mode, so that the bytes written to it arrive as
// they are (no "\n" made "\r\n"), and all that is written read as it comes.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave_ < 0 || ::tcgetattr(slave_, &mode) != 0) return;
    ::cfmakeraw(&mode);
    if (::tcsetattr(slave_, TCSANOW, &mode) != 0) return;
    reader_ = std::thread([this] { read_all(); });
  }
  ~Terminal() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) (void)::close(slave_);
    if (master_ >= 0) (void)::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ready() const { return reader_.joinable(); }
  int slave() const { return slave_; }

  // Everything written to the terminal, once its writer has ended.
  std::string shown() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    return shown_;
  }

 private:
  void read_all() {
    for (;;) {
      pollfd ready{master_, POLLIN, 0};
      const int got = ::poll(&ready, 1, 20);
      if (got > 0 && (ready.revents & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
          shown_.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      if (got < 0 && errno != EINTR) return;
      // Nothing more to come once the writer is done and all is read.
      if (got == 0 && done_) return;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> done_{false};
  std::string shown_;
  std::thread reader_;
};

// Starts |args| with standard output and error on |out| and |err|, input
// from /dev/null, every signal as a shell leaves it. Returns the process.
pid_t start(const std::vector<std::string>& args, int out, int err) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int none = ::open("/dev/null", O_RDONLY);
    if (none < 0 || ::dup2(none, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0)
      ::_exit(126);
    sigset_t all;
    sigemptyset(&all);
    (void)::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// Waits up to 10 s for |pid| to end; returns its wait status, or -1.
int wait_for(pid_t pid) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits up to 10 s until a thread of process |pid| has |file| open; returns
// whether one had.
bool wait_until_open(int pid, const fs::path& file) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_open(pid, file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// What a terminal was sent, told apart: the lines of output, and how often
// the line of progress was shown.
struct Transcript {
  std::string lines;
  int shows = 0;
  bool shown_at_end = false;
  std::vector<std::string> faults;
};

// Reads |sent| as the batch writes a terminal: "\r" and the progress text
// padded over the last, "\r", spaces and "\r" to wipe it, and lines ended
// by "\n", none of which may be written while the progress line shows.
Transcript read_transcript(const std::string& sent) {
  Transcript t;
  std::size_t width = 0;  // of the progress text on the terminal
  bool shown = false;
  for (std::size_t at = 0; at < sent.size();) {
    if (sent[at] != '\r') {
      const std::size_t end = std::min(sent.find('\n', at), sent.size() - 1);
      const std::string line = sent.substr(at, end - at + 1);
      if (shown)
        t.faults.push_back("a line written over the progress line: " + line);
      t.lines += line;
      at = end + 1;
      continue;
    }
    const std::size_t next = sent.find('\r', at + 1);
    const std::string body = sent.substr(
        at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (next != std::string::npos && !body.empty() &&
        body.find_first_not_of(' ') == std::string::npos) {
      if (body.size() < width)
        t.faults.push_back("a wipe too short for the progress line");
      shown = false;
      width = 0;
      at = next + 1;
      continue;
    }
    const std::string text = body.substr(0, body.find_last_not_of(' ') + 1);
    if (body.find('\n') != std::string::npos) {
      t.faults.push_back("a line written after the progress line: " + body);
    } else if (text.empty() || text[0] < '0' || text[0] > '9' ||
               (text.find(" of 4 files, ") == std::string::npos &&
                !text.ends_with(" files found"))) {
      t.faults.push_back("not a progress line: " + body);
    }
    ++t.shows;
    shown = true;
    width = text.size();
    at = next == std::string::npos ? sent.size() : next;
  }
  t.shown_at_end = shown;
  return t;
}

enum class Where { Both, OutputOnly, ErrorOnly };

struct TerminalRun {
  std::string terminal;  // what the terminal was sent
  std::string file;      // what went to the stream that is a file
  int status = -1;
};

// Runs a batch of four names, one at a time: two files whose locks another
// program holds and lets go in turn, each once the batch has run long
// enough for the progress line to show, and each followed by a name that
// does not exist, whose line comes right after the progress line shown.
TerminalRun run_on_terminal(Where where, const TempDir& dir,
                            std::string* expected) {
  TerminalRun run;
  Terminal terminal;
  EXPECT_TRUE(terminal.ready()) << "no pseudo-terminal";
  if (!terminal.ready()) return run;
  const fs::path held[] = {dir / "held 1.dat", dir / "held 2.dat"};
  const fs::path gone[] = {dir / "gone 1.dat", dir / "gone 2.dat"};
  std::vector<int> locks;
  for (const fs::path& file : held) {
    write_file(file, "data");
    locks.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  *expected = gone[0].string() + ": File open error.\n" + gone[1].string() +
              ": File open error.\n2 decoded, 2 not decoded.\n";
  const fs::path file = dir / "stream";
  const int other =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(other, 0);
  const int out = where == Where::ErrorOnly ? other : terminal.slave();
  const int err = where == Where::OutputOnly ? other : terminal.slave();
  std::vector<std::string> args;
  for (const std::string& word : emulator_command()) args.push_back(word);
  args.insert(args.end(),
              {batch_path().string(), "-j", "1", "1", held[0].string(),
               gone[0].string(), held[1].string(), gone[1].string()});
  const pid_t pid = start(args, out, err);
  EXPECT_GT(pid, 0);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(wait_until_open(pid, held[i]))
        << held[i] << " never waited for";
    // Past the half second before the line first shows, and the tenth of
    // a second between two shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 800 : 400));
    (void)::close(locks[i]);
  }
  run.status = wait_for(pid);
  (void)::close(other);
  run.terminal = terminal.shown();
  run.file = read_file(file);
  return run;
}

TEST(BatchTerminal, TheProgressLineIsWipedBeforeEveryLine) {
  const TempDir dir;
  std::string expected;
  const TerminalRun run = run_on_terminal(Where::Both, dir, &expected);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
      << "status " << run.status;
  const Transcript t = read_transcript(run.terminal);
  EXPECT_EQ(t.faults, std::vector<std::string>()) << run.terminal;
  EXPECT_EQ(t.lines, expected);
  // Once after each file let go; a third time at the end, if a tenth of a
  // second went by.
  EXPECT_GE(t.shows, 2) << run.terminal;
  EXPECT_FALSE(t.shown_at_end) << "the progress line left on the terminal";
  EXPECT_EQ(run.file, "");
}

// Only standard output a terminal: no progress line at all, and nothing on
// standard error, a file; the lines as they are.
TEST(BatchTerminal, NothingOnStandardErrorWhenOnlyOutputIsATerminal) {
  const TempDir dir;
  std::string expected;
  const TerminalRun run = run_on_terminal(Where::OutputOnly, dir, &expected);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
      << "status " << run.status;
  EXPECT_EQ(run.terminal, expected);
  EXPECT_EQ(run.file, "") << "written to standard error";
}

// Only standard error a terminal: the progress line there, shown and wiped,
// and the lines in the file on standard output, as they are.
TEST(BatchTerminal, TheProgressLineShowsWhereStandardErrorIsATerminal) {
  const TempDir dir;
  std::string expected;
  const TerminalRun run = run_on_terminal(Where::ErrorOnly, dir, &expected);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
      << "status " << run.status;
  EXPECT_EQ(run.file, expected);
  const Transcript t = read_transcript(run.terminal);
  EXPECT_EQ(t.faults, std::vector<std::string>()) << run.terminal;
  EXPECT_EQ(t.lines, "") << "lines of output on standard error";
  EXPECT_GE(t.shows, 2) << run.terminal;
  EXPECT_FALSE(t.shown_at_end) << "the progress line left on the terminal";
}

}  // namespace
