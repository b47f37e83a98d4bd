// dorv_dec_batch as a user runs it: its options and usage errors, names
// that would break a line, lists of names, the dry run, a batch stopped
// part-way by SIGINT, and the memory budget. The cases of the batch unit
// itself run through it in folder_walk_test.cc.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

constexpr std::uint8_t kKey1 = 0x3C;  // mode 1

fs::path batch_path() { return tool_path().parent_path() / "dorv_dec_batch"; }

RunResult run_batch(const std::vector<fs::path>& args,
                    RunOptions options = {}) {
  options.program = batch_path();
  return run_tool(args, options);
}

// Writes |bytes| to |path|, making the folders on its way.
void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// |text| with each "@" replaced by |dir|.
std::string with_dir(std::string text, const fs::path& dir) {
  for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
    text.replace(at, 1, dir.string());
    at += dir.string().size();
  }
  return text;
}

constexpr char kTry[] = "Try 'dorv_dec_batch --help' for more information.\n";

struct UsageCase {
  std::vector<std::string> args;  // "@" for the scratch folder
  std::string out;
};

const UsageCase kUsageCases[] = {
    {{}, "dorv_dec_batch: missing mode number\n"},
    {{"1"}, "dorv_dec_batch: missing file operand after the mode '1'\n"},
    {{"-x", "1", "@/f.dat"}, "dorv_dec_batch: invalid option -- 'x'\n"},
    {{"--frobnicate", "1", "@/f.dat"},
     "dorv_dec_batch: unrecognized option '--frobnicate'\n"},
    {{"--h", "1", "@/f.dat"}, "dorv_dec_batch: option '--h' is ambiguous\n"},
    {{"--hidden=yes", "1", "@/f.dat"},
     "dorv_dec_batch: option '--hidden' doesn't allow an argument\n"},
    {{"1", "@/f.dat", "-j"},
     "dorv_dec_batch: option requires an argument -- 'j'\n"},
    {{"1", "@/f.dat", "--jobs"},
     "dorv_dec_batch: option '--jobs' requires an argument\n"},
    {{"-j", "0", "1", "@/f.dat"},
     "dorv_dec_batch: invalid number of jobs: '0'\n"},
    {{"-j4x", "1", "@/f.dat"},
     "dorv_dec_batch: invalid number of jobs: '4x'\n"},
    {{"--jobs=99999999999", "1", "@/f.dat"},
     "dorv_dec_batch: invalid number of jobs: '99999999999'\n"},
    {{"-e", "", "1", "@/f.dat"}, "dorv_dec_batch: invalid extension: ''\n"},
    // A dot alone is the separator with no extension after it.
    {{"-e", ".", "1", "@/f.dat"}, "dorv_dec_batch: invalid extension: '.'\n"},
    // "-" alone is an operand, here the mode text, not an option.
    {{"-", "@/f.dat"}, "dorv_dec_batch: invalid mode number: '-'\n"},
    // A mode without a number, as a forgotten one, would be mode 0.
    {{"f.dat", "@/f.dat"}, "dorv_dec_batch: invalid mode number: 'f.dat'\n"},
    {{"", "@/f.dat"}, "dorv_dec_batch: invalid mode number: ''\n"},
    {{"--", " +-1", "@/f.dat"},
     "dorv_dec_batch: invalid mode number: ' +-1'\n"},
    {{"--files0-from=@/list", "1", "@/f.dat"},
     "dorv_dec_batch: extra operand '@/f.dat'\n"
     "file operands cannot be combined with --files0-from\n"},
};

// Each usage error: its message and the hint, status 2, and no file
// touched.
TEST(BatchProgram, UsageErrorsSayWhatIsWrongAndTouchNothing) {
  for (const UsageCase& c : kUsageCases) {
    const TempDir dir;
    write_file(dir / "f.dat", "data");
    write_file(dir / "list", std::string("f.dat\0", 6));
    std::vector<fs::path> args;
    for (const std::string& arg : c.args)
      args.emplace_back(with_dir(arg, dir.path()));
    SCOPED_TRACE(c.out);
    const RunResult result = run_batch(args);
    EXPECT_EQ(result.out, with_dir(c.out, dir.path()) + kTry);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(read_file(dir / "f.dat"), "data");
  }
}

// A list that cannot be opened, or whose read fails part-way (a folder,
// which opens but cannot be read), is no list: nothing is decoded.
TEST(BatchProgram, AListThatCannotBeReadIsStatusTwo) {
  const TempDir dir;
  fs::create_directories(dir / "a folder");
  for (const char* list : {"no list", "a folder"}) {
    SCOPED_TRACE(list);
    const RunResult result =
        run_batch({"--files0-from=" + (dir / list).string(), "1"});
    EXPECT_EQ(result.out, "dorv_dec_batch: cannot read the names from '" +
                              (dir / list).string() + "'\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);
  }
}

TEST(BatchProgram, HelpAndVersion) {
  const RunResult help = run_batch({"--help", "-x"});
  EXPECT_TRUE(
      help.out.starts_with("Usage: dorv_dec_batch [OPTION]... NUM NAME...\n"))
      << help.out;
  EXPECT_NE(help.out.find("The budget here: "), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_code, 0);
  const RunResult version = run_batch({"--vers"});
  EXPECT_TRUE(version.out.starts_with("dorv_dec_batch ")) << version.out;
  EXPECT_EQ(version.exit_code, 0);
}

// A small tree for the options that choose files:
//   a.dat, b.txt, sub/c.DAT, sub/d.dat, .h.dat, .hidden/e.dat
const char* const kChoiceFiles[] = {"a.dat",       "b.txt",  "sub/c.DAT",
                                    "sub/d.dat",   ".h.dat", ".hidden/e.dat",
                                    "sub/x.olddat"};

struct ChoiceCase {
  std::vector<std::string> args;  // "@" for the tree
  std::vector<std::string> decoded;
  std::string out;
  std::uint8_t key = kKey1;
};

const ChoiceCase kChoiceCases[] = {
    {{"1", "@"},
     {"a.dat", "b.txt", "sub/c.DAT", "sub/d.dat", "sub/x.olddat"},
     "Left alone: 2 hidden or system files and folders.\n"
     "5 decoded, 0 not decoded.\n"},
    {{"-e", "dat", "1", "@"},
     {"a.dat", "sub/d.dat"},
     "Left alone: 2 hidden or system files and folders.\n"
     "2 decoded, 0 not decoded.\n"},
    {{"1", "@", "--extension=.txt", "-edat"},
     {"a.dat", "b.txt", "sub/d.dat"},
     "Left alone: 2 hidden or system files and folders.\n"
     "3 decoded, 0 not decoded.\n"},
    {{"--hidden", "-j2", "1", "@"},
     {"a.dat", "b.txt", "sub/c.DAT", "sub/d.dat", ".h.dat", ".hidden/e.dat",
      "sub/x.olddat"},
     "7 decoded, 0 not decoded.\n"},
    // A long option's value may be the next argument: "2" is the count of
    // jobs, not the mode.
    {{"--jobs", "2", "1", "@/a.dat"}, {"a.dat"}, "1 decoded, 0 not decoded.\n"},
    {{"--hid", "-e", "dat", "1", "@"},
     {"a.dat", "sub/d.dat", ".h.dat", ".hidden/e.dat"},
     "4 decoded, 0 not decoded.\n"},
    // A name given is taken whatever its extension.
    {{"-e", "dat", "1", "@/b.txt", "@/sub"},
     {"b.txt", "sub/d.dat"},
     "2 decoded, 0 not decoded.\n"},
    // The mode text is read as dorv_dec reads it; "--" lets one start with
    // "-".
    {{"--", " +1x", "@/a.dat"}, {"a.dat"}, "1 decoded, 0 not decoded.\n"},
    {{"-j", "1", "--", "-1", "@/a.dat"},
     {"a.dat"},
     "1 decoded, 0 not decoded.\n",
     0x9E},  // the default key
};

TEST(BatchProgram, OptionsChooseTheFiles) {
  for (const ChoiceCase& c : kChoiceCases) {
    const TempDir dir;
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / ".hidden");
    std::map<std::string, std::string> originals;
    unsigned first = 0;
    for (const char* file : kChoiceFiles) {
      originals[file] = every_byte_value(300, first += 11);
      write_file(dir / file, originals[file]);
    }
    std::vector<fs::path> args;
    for (const std::string& arg : c.args)
      args.emplace_back(with_dir(arg, dir.path()));
    SCOPED_TRACE(c.args.front() + " " + c.out);
    const RunResult result = run_batch(args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    for (const auto& [file, original] : originals) {
      const bool once = std::ranges::find(c.decoded, file) != c.decoded.end();
      EXPECT_TRUE(read_file(dir / file) ==
                  (once ? xored(original, c.key) : original))
          << file << (once ? " is not decoded once" : " changed");
    }
  }
}

// Names that would break a line, or be misread, are quoted as a shell
// reads them back, in the dry run's list and in the lines of files not
// decoded.
TEST(BatchProgram, NamesWithControlCharactersStayOnOneLine) {
  const TempDir dir;
  for (const char* name : {"new\nline.dat", "ok.dat", "tab\t.dat", "'q.dat"})
    put_file(dir / "files" / name, "x");
  const RunResult listed = run_batch({"-n", "2", dir / "files"});
  EXPECT_EQ(listed.out, with_dir("@/files/'q.dat\n"
                                 "'@/files/new'$'\\n''line.dat'\n"
                                 "@/files/ok.dat\n"
                                 "'@/files/tab'$'\\t''.dat'\n"
                                 "4 to be decoded, 0 not to be decoded.\n",
                                 dir.path()));
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.exit_code, 0);
  const RunResult failed = run_batch(
      {"2", dir / "gone\n.dat", dir / "files/ok.dat", dir / "\x1b[2J\xc2\x9b"});
  EXPECT_EQ(failed.out, with_dir("'@/gone'$'\\n''.dat': File open error.\n"
                                 "'@/'$'\\033''[2J'$'\\302\\233': File open "
                                 "error.\n"
                                 "1 decoded, 2 not decoded.\n",
                                 dir.path()));
  EXPECT_EQ(failed.exit_code, 1);
}

// Each file once across the whole list, however many names reach it:
// repeated names, hard links, a folder and its own file; from a file and
// from standard input.
TEST(BatchProgram, FilesFromAListAreEachDecodedOnce) {
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "a file");
    const TempDir dir;
    put_file(dir / "tree/a.dat", every_byte_value(100, 1));
    put_file(dir / "tree/sub/b.dat", every_byte_value(100, 2));
    write_file(dir / "c.dat", every_byte_value(100, 3));
    fs::create_hard_link(dir / "c.dat", dir / "tree/c link.dat");
    const std::string list =
        (dir / "c.dat").string() + '\0' + (dir / "tree").string() + '\0' +
        (dir / "c.dat").string() + '\0' + (dir / "tree/sub/b.dat").string() +
        '\0' + (dir / "tree/c link.dat").string() + '\0' +
        (dir / "missing").string();
    write_file(dir / "list", list);
    RunOptions options;
    std::vector<fs::path> args{"--files0-from=" + (dir / "list").string(), "1"};
    if (from_stdin) {
      options.prefix = {"sh", "-c", "exec \"$0\" \"$@\" <\"$LIST\""};
      options.environment = {"LIST=" + (dir / "list").string()};
      args = {"-j", "4", "--files0-from=-", "1"};
    }
    const RunResult result = run_batch(args, options);
    EXPECT_EQ(result.out,
              (dir / "missing").string() +
                  ": File open error.\n3 decoded, 1 not decoded.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_file(dir / "tree/a.dat"),
              xored(every_byte_value(100, 1), kKey1));
    EXPECT_EQ(read_file(dir / "tree/sub/b.dat"),
              xored(every_byte_value(100, 2), kKey1));
    EXPECT_EQ(read_file(dir / "c.dat"), xored(every_byte_value(100, 3), kKey1));
  }
}

// A dry run lists what a run would decode and opens nothing for writing:
// every open the program makes, traced, is for reading alone.
TEST(BatchProgram, DryRunOpensNothingForWriting) {
  const std::string why = why_no_trace();
  if (!why.empty()) GTEST_SKIP() << why;
  const TempDir dir;
  put_file(dir / "tree/a.dat", "a");
  put_file(dir / "tree/sub/b.dat", "b");
  put_file(dir / "tree/.hidden", "h");
  // The tracer and environment of the signal tests, here with no signal:
  // every open of any file, by any thread, into a log.
  RunOptions options = strace_signal_options(dir / "tree", "openat", 0, 1);
  const std::string strace = options.prefix.front();
  options.prefix = {strace,
                    "-f",
                    "-qq",
                    "-o",
                    (dir / "trace").string(),
                    "-e",
                    "trace=open,openat,openat2,creat"};
  const RunResult result = run_batch({"--dry-run", "1", dir / "tree"}, options);
  EXPECT_EQ(result.out, with_dir("@/tree/a.dat\n@/tree/sub/b.dat\n"
                                 "Left alone: 1 hidden or system file or "
                                 "folder.\n"
                                 "2 to be decoded, 0 not to be decoded.\n",
                                 dir.path()));
  EXPECT_EQ(result.exit_code, 0);
  std::ifstream trace(dir / "trace");
  int opens = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find("open") == std::string::npos) continue;
    ++opens;
    for (const char* flag :
         {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "creat("})
      EXPECT_EQ(line.find(flag), std::string::npos) << line;
  }
  EXPECT_GT(opens, 0) << "nothing traced";
  EXPECT_EQ(read_file(dir / "tree/a.dat"), "a");
  EXPECT_EQ(read_file(dir / "tree/sub/b.dat"), "b");
}

// A dry run says what the run would say of each name, having looked at it
// and opened it for reading as the run does: a name of nothing, a device, a
// FIFO (which must not hold the run) and a file too large get their lines
// and status 1.
TEST(BatchProgram, DryRunRefusesWhatTheRunWouldRefuse) {
  const TempDir dir;
  put_file(dir / "a.dat", "a");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  put_file(dir / "huge.dat", "");
  fs::resize_file(dir / "huge.dat", std::uintmax_t{1} << 31);
  const RunResult result =
      run_batch({"-n", "1", dir / "missing.dat", "/dev/null", dir / "fifo",
                 dir / "a.dat", dir / "huge.dat"});
  EXPECT_EQ(result.out, with_dir("@/missing.dat: File open error.\n"
                                 "/dev/null: File open error.\n"
                                 "@/fifo: File open error.\n"
                                 "@/a.dat\n"
                                 "@/huge.dat: File too large.\n"
                                 "1 to be decoded, 4 not to be decoded.\n",
                                 dir.path()));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(read_file(dir / "a.dat"), "a");
}

// 2,000 files, 8 at once, and SIGINT part-way: every file whole, decoded
// or as it was; the counts true; the files never started said so; and the
// program ends by SIGINT.
TEST(BatchProgram, SigintPartWayLeavesEveryFileWholeAndTheCountsTrue) {
  // On the disk, where each file's flush takes a while.
  const TempDir dir(fs::current_path());
  constexpr int kFiles = 2000;
  const std::string original = every_byte_value(32 * 1024, 7);
  char name[32];
  for (int i = 0; i < kFiles; ++i) {
    (void)std::snprintf(name, sizeof name, "%04d.dat", i);
    put_file(dir / "tree" / name, original);
  }
  const std::string decoded = xored(original, kKey1);
  // Eight files half-way locked, as another run of the tool would lock
  // them: the eight threads wait there at the latest, so that the signal
  // finds files still to start however quickly the others go (on tmpfs,
  // where a flush costs nothing, or while this test waits for a processor).
  struct HeldLocks {
    std::vector<int> fds;
    ~HeldLocks() {
      for (const int fd : fds) ::close(fd);
    }
  } held;
  for (int i = kFiles / 2; i < kFiles / 2 + 8; ++i) {
    (void)std::snprintf(name, sizeof name, "%04d.dat", i);
    held.fds.push_back(
        ::open((dir / "tree" / name).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.fds.back(), 0);
    ASSERT_EQ(::flock(held.fds.back(), LOCK_EX), 0);
  }
  RunOptions options;
  options.timeout_seconds = 120;
  options.program = batch_path();
  const RunningTool tool = start_tool({"-j", "8", "1", dir / "tree"}, options);
  // Sent once the first files are decoded, with most still to come.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(dir / "tree/0040.dat") != decoded &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::kill(tool.pid, SIGINT), 0);
  const RunResult result = finish_tool(tool);
  EXPECT_EQ(result.signal, SIGINT) << result.out;
  EXPECT_EQ(result.err, "");
  int done = 0;
  int left = 0;
  for (int i = 0; i < kFiles; ++i) {
    (void)std::snprintf(name, sizeof name, "%04d.dat", i);
    const std::string now = read_file(dir / "tree" / name);
    if (now == decoded) {
      ++done;
    } else {
      EXPECT_EQ(now, original) << name << " is neither as it was nor decoded";
      ++left;
    }
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(left, 0) << "the batch ended before the signal came";
  // The summary: the files not started counted, then the counts, which
  // match the tree. Files stopped under way have no message of their own.
  const std::string summary = std::to_string(done) + " decoded, " +
                              std::to_string(left) + " not decoded.\n";
  ASSERT_TRUE(result.out.ends_with(summary)) << result.out;
  const std::size_t stopped = result.out.rfind("Stopped by a signal: ");
  ASSERT_NE(stopped, std::string::npos) << result.out;
  int not_started = 0;
  std::istringstream(result.out.substr(stopped + 21)) >> not_started;
  EXPECT_GT(not_started, 0);
  EXPECT_LE(not_started, left);
  EXPECT_EQ(result.out.substr(stopped),
            "Stopped by a signal: " + std::to_string(not_started) +
                " files not started.\n" + summary);
}

// The budget is half of what the container allows: with a cgroup limit of
// 256 MiB, files of 48 MiB run two at a time, whatever -j asks, and the
// peak resident memory stays within the budget.
TEST(BatchProgram, TheBuffersInFlightStayWithinTheCgroupsBudget) {
  const MemoryCgroup group;
  if (group.path().empty()) GTEST_SKIP() << group.why_not();
  ASSERT_TRUE(group.limit_to(256 << 20));
  const TempDir dir(fs::current_path());
  constexpr int kFiles = 6;
  const std::string original = every_byte_value(48 << 20, 5);
  for (int i = 0; i < kFiles; ++i)
    put_file(dir / "tree" / (std::to_string(i) + ".dat"), original);
  RunOptions options;
  options.timeout_seconds = 120;
  options.prefix = {"/usr/bin/time", "-f", "%M", "-o", (dir / "peak").string()};
  options = group.inside(options);
  const RunResult help = run_batch({"--help"}, options);
  EXPECT_NE(help.out.find("The budget here: 128 MiB.\n"), std::string::npos)
      << help.out;
  const RunResult result = run_batch({"-j", "6", "1", dir / "tree"}, options);
  EXPECT_EQ(result.out, "6 decoded, 0 not decoded.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(read_file(dir / "tree" / (std::to_string(i) + ".dat")) ==
                xored(original, kKey1))
        << i;
  long peak_kib = 0;
  std::ifstream(dir / "peak") >> peak_kib;
  std::cout << "peak resident memory: " << peak_kib / 1024 << " MiB\n";
  // At most two buffers of 48 MiB, the program and its threads; three
  // buffers would be 144 MiB. At least one whole buffer, so that the figure
  // is known to count them; whether the second overlaps the first fully
  // depends on how busy the machine is.
  EXPECT_GT(peak_kib, 48 * 1024);
  EXPECT_LT(peak_kib, 128 * 1024);
}

// The signals are held back for the whole batch, so a wait for another
// holder's lock must still end at one: SIGTERM while a file waits stops it
// with nothing written, and the program ends by SIGTERM at once, not when
// the holder lets go.
TEST(BatchProgram, SigtermEndsAWaitForALock) {
  const TempDir dir;
  put_file(dir / "tree/a.dat", "first");
  put_file(dir / "tree/b.dat", "held");
  put_file(dir / "tree/c.dat", "third");
  const int held = ::open((dir / "tree/b.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(held, &info), 0);
  RunOptions options;
  options.program = batch_path();
  const RunningTool tool = start_tool({"-j", "2", "1", dir / "tree"}, options);
  // The wait polls the lock, so it shows in no list of waiters: the other
  // two files decoded, the program is still there.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((read_file(dir / "tree/a.dat") == "first" ||
          read_file(dir / "tree/c.dat") == "third") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(tool.pid, SIGTERM), 0);
  const auto sent = std::chrono::steady_clock::now();
  const RunResult result = finish_tool(tool);
  const auto waited = std::chrono::steady_clock::now() - sent;
  (void)::close(held);
  EXPECT_EQ(result.signal, SIGTERM) << result.out;
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(result.out, (dir / "tree/b.dat").string() +
                            ": Not decoded: stopped by a signal.\n"
                            "2 decoded, 1 not decoded.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "tree/b.dat"), "held");
  EXPECT_EQ(read_file(dir / "tree/a.dat"), xored("first", kKey1));
  EXPECT_EQ(read_file(dir / "tree/c.dat"), xored("third", kKey1));
}

// What follows holds the batch to account where what it learns at the walk
// is no longer true when it opens a file, and where the memory it may use
// is less than the machine's.

// A file's content summed as it is and as its XOR with a key would be, so
// that after a batch the file can be told as it was, decoded once, or
// neither (damaged) without keeping its bytes.
struct FileSums {
  std::uint64_t as_is = 0;
  std::uint64_t xored = 0;
};

// The sums of |bytes|, taken in pieces of 1 MiB as sums_of() reads a file,
// eight bytes at a time.
FileSums sums_of_bytes(std::string_view bytes, std::uint8_t key) {
  constexpr std::uint64_t kPrime = 0x100000001b3;
  const std::uint64_t key_word = 0x0101010101010101 * key;
  FileSums sums{0xcbf29ce484222325, 0xcbf29ce484222325};
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    sums.as_is = (sums.as_is ^ word) * kPrime;
    sums.xored = (sums.xored ^ word ^ key_word) * kPrime;
  }
  for (; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    sums.as_is = (sums.as_is ^ byte) * kPrime;
    sums.xored = (sums.xored ^ byte ^ key) * kPrime;
  }
  return sums;
}

// Folds the sums of one piece into those of the pieces before it.
void add_piece(const FileSums& piece, FileSums* sums) {
  constexpr std::uint64_t kPrime = 0x100000001b3;
  sums->as_is = (sums->as_is ^ piece.as_is) * kPrime;
  sums->xored = (sums->xored ^ piece.xored) * kPrime;
}

constexpr std::size_t kPiece = std::size_t{1} << 20;

FileSums sums_of_text(const std::string& text, std::uint8_t key) {
  FileSums sums;
  for (std::size_t at = 0; at < text.size(); at += kPiece)
    add_piece(sums_of_bytes(std::string_view(text).substr(at, kPiece), key),
              &sums);
  return sums;
}

// The sums of the file at |path| as it is now; the run's file is read in
// pieces, never whole.
FileSums sums_of(const fs::path& path, std::uint8_t key) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  std::string piece(kPiece, '\0');
  FileSums sums;
  while (file.read(piece.data(), static_cast<std::streamsize>(kPiece)) ||
         file.gcount() > 0) {
    add_piece(sums_of_bytes(std::string_view(piece).substr(
                                0, static_cast<std::size_t>(file.gcount())),
                            key),
              &sums);
  }
  return sums;
}

// A file of a batch and its sums before the run.
struct FileBefore {
  fs::path path;
  FileSums sums;
};

// Holds a run against the files as they were: each is now as it was or its
// XOR with |key|, nothing else; the summary, the last line, counts as
// decoded exactly those that changed; the status is 0 if nothing was left
// undecoded, else 1; standard error is empty. Returns how many changed.
int expect_each_file_whole(const RunResult& result,
                           const std::vector<FileBefore>& files,
                           std::uint8_t key) {
  EXPECT_EQ(result.err, "");
  int changed = 0;
  for (const FileBefore& file : files) {
    const std::uint64_t now = sums_of(file.path, key).as_is;
    if (now == file.sums.xored) {
      ++changed;
    } else {
      EXPECT_EQ(now, file.sums.as_is)
          << file.path << " is neither as it was nor decoded";
    }
  }
  std::string summary = result.out;
  if (summary.ends_with('\n')) summary.pop_back();
  summary = summary.substr(summary.rfind('\n') + 1);
  int decoded = -1;
  int not_decoded = -1;
  EXPECT_EQ(std::sscanf(summary.c_str(), "%d decoded, %d not decoded.",
                        &decoded, &not_decoded),
            2)
      << result.out;
  EXPECT_EQ(decoded, changed) << result.out;
  EXPECT_EQ(result.exit_code, not_decoded == 0 ? 0 : 1) << result.out;
  return changed;
}

// Files of 2 bytes when the batch walks, grown to 300 MB before it opens
// them: the memory each takes is what it holds when opened. In a memory
// cgroup of 512 MiB the budget is 256 MiB, and four buffers of 300 MB at
// once would be killed for want of memory. strace holds each thread's first
// open of any of them for 3 s, and the files grow while the first is held;
// its log shows the walk saw 2 bytes, and the delay.
TEST(BatchProgram, FilesGrownAfterTheWalkAreBudgetedAsTheyAreWhenOpened) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  const MemoryCgroup group;
  if (group.path().empty()) GTEST_SKIP() << group.why_not();
  ASSERT_TRUE(group.limit_to(512 << 20));
  // On the disk, sparse as they grow: what fills memory is the buffers.
  const TempDir dir(fs::current_path());
  constexpr std::uintmax_t kGrown = 300'000'000;
  std::vector<fs::path> names;
  std::vector<std::string> traced;
  for (int i = 0; i < 4; ++i) {
    names.push_back(dir / (std::to_string(i) + ".dat"));
    // Appended, not "a" + ...: g++ 12 at -O3 takes that insert for an
    // overlapping copy.
    write_file(names.back(), std::string("a").append(std::to_string(i)));
    traced.insert(traced.end(), {"-P", names.back().string()});
  }
  // The walk looks at the files without opening them, so the first open
  // of one is the batch's: a dry run, traced alike, opens them (for
  // reading, as the run would) only once every look is done.
  std::vector<std::string> dry_trace = {"-o", (dir / "dry.log").string(), "-e",
                                        "trace=openat,openat2,%%stat"};
  dry_trace.insert(dry_trace.end(), traced.begin(), traced.end());
  std::vector<fs::path> dry_args = {"-n", "1"};
  dry_args.insert(dry_args.end(), names.begin(), names.end());
  const RunResult dry = run_batch(dry_args, strace_options(dry_trace));
  ASSERT_TRUE(dry.out.ends_with("4 to be decoded, 0 not to be decoded.\n"))
      << dry.out;
  {
    const std::string dry_log = text_so_far(dir / "dry.log");
    const std::size_t first_open =
        std::min(dry_log.find(" openat("), dry_log.find(" openat2("));
    // The last look by name, by stat or by statx (32-bit systems).
    std::size_t last_look = std::string::npos;
    for (const char* look : {"stat(AT_FDCWD, ", "statx(AT_FDCWD, "}) {
      const std::size_t at = dry_log.rfind(look);
      if (at != std::string::npos &&
          (last_look == std::string::npos || at > last_look))
        last_look = at;
    }
    ASSERT_NE(first_open, std::string::npos) << dry_log;
    ASSERT_TRUE(last_look == std::string::npos || last_look < first_open)
        << "the walk opens the files: the delay below must be past its "
           "opens\n"
        << dry_log;
  }

  const fs::path log = dir / "strace.log";
  std::vector<std::string> trace = {
      "-o", log.string(),
      "-e", "trace=openat,openat2,%%stat",
      "-e", "inject=openat,openat2:delay_enter=3000000:when=1"};
  trace.insert(trace.end(), traced.begin(), traced.end());
  RunOptions options = group.inside(strace_options(trace));
  options.program = batch_path();
  options.timeout_seconds = 120;
  std::vector<fs::path> args = {"-j", "4", "1"};
  args.insert(args.end(), names.begin(), names.end());
  const RunningTool tool = start_tool(args, options);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text_so_far(log).find("openat") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const fs::path& name : names) fs::resize_file(name, kGrown);
  const RunResult result = finish_tool(tool);

  const std::string trace_text = text_so_far(log);
  const std::string walk = trace_text.substr(0, trace_text.find("openat"));
  // "st_size=" from stat, "stx_size=" from statx, which 32-bit systems use.
  EXPECT_NE(walk.find("_size=2,"), std::string::npos)
      << "the walk did not see 2 bytes:\n"
      << trace_text.substr(0, 4000);
  EXPECT_EQ(walk.find("_size=300000000"), std::string::npos) << walk;
  EXPECT_NE(trace_text.find("(DELAYED)"), std::string::npos)
      << "no open delayed:\n"
      << trace_text.substr(0, 4000);
  EXPECT_NE(result.exit_code, 137) << "killed for want of memory";
  EXPECT_EQ(result.signal, 0) << result.out;
  EXPECT_EQ(result.out, "4 decoded, 0 not decoded.\n");
  std::string grown(kGrown, '\0');
  std::vector<FileBefore> files;
  for (int i = 0; i < 4; ++i) {
    grown.replace(0, 2, std::string("a").append(std::to_string(i)));
    files.push_back(
        {names[static_cast<std::size_t>(i)], sums_of_text(grown, kKey1)});
  }
  EXPECT_EQ(expect_each_file_whole(result, files, kKey1), 4);
}

// The budget is half of the address space left under an address-space
// limit (ulimit -v), less room for the program and one thread's stack a
// processor: with 700000 KiB, 16 files of 60 MB (as many at once as there
// are processors, 15 here, took more than the limit before it counted) are
// all decoded with the default jobs.
TEST(BatchProgram, AnAddressSpaceLimitLowersTheBudgetAndEveryFileIsDecoded) {
#ifdef DORV_DEC_SANITIZED
  GTEST_SKIP() << "a sanitized binary cannot start under an address-space "
                  "limit";
#endif
  if (!emulator_command().empty())
    GTEST_SKIP() << "qemu does not honour an address-space limit";
  constexpr std::int64_t kLimit = std::int64_t{700000} * 1024;
  RunOptions options;
  options.prefix = {"sh", "-c", "ulimit -v 700000 && exec \"$0\" \"$@\""};
  options.timeout_seconds = 120;

  // What the program keeps aside, in the child as here: 16 MiB for what it
  // maps later, and a stack for each thread beside the first.
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  std::size_t stack = 0;
  std::size_t guard = 0;
  ASSERT_EQ(::pthread_attr_getstacksize(&attributes, &stack), 0);
  ASSERT_EQ(::pthread_attr_getguardsize(&attributes, &guard), 0);
  (void)::pthread_attr_destroy(&attributes);
  // The processors this process may run on, as Linux's build counts them;
  // a build for any POSIX system counts those online, which are more where
  // the tests run on a few of them (taskset).
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const std::int64_t fewest = CPU_COUNT(&set);
  const std::int64_t most_processors =
      std::max<std::int64_t>(fewest, ::sysconf(_SC_NPROCESSORS_ONLN));
  const auto kept = [stack, guard](std::int64_t processors) {
    return (std::int64_t{16} << 20) +
           (processors - 1) * static_cast<std::int64_t>(stack + guard);
  };
  const RunResult help = run_batch({"--help"}, options);
  const std::size_t at = help.out.find("The budget here: ");
  ASSERT_NE(at, std::string::npos) << help.out;
  double shown = 0;
  char unit[8] = {};
  ASSERT_EQ(std::sscanf(help.out.c_str() + at, "The budget here: %lf %7s",
                        &shown, unit),
            2);
  EXPECT_STREQ(unit, "MiB.") << help.out.substr(at, 40);
  // Less what the program has mapped when it asks, a few MiB: 64 at most.
  const double most =
      static_cast<double>(kLimit - kept(fewest)) / 2 / (1 << 20);
  const double least =
      static_cast<double>(kLimit - kept(most_processors)) / 2 / (1 << 20);
  EXPECT_LE(shown, most + 0.5);
  EXPECT_GE(shown, least - 32 - 0.5);

  const TempDir dir(fs::current_path());
  std::vector<FileBefore> files;
  for (int i = 0; i < 16; ++i) {
    const fs::path name = dir / "tree" / (std::to_string(i) + ".dat");
    const std::string original =
        every_byte_value(60'000'000, static_cast<unsigned>(i));
    put_file(name, original);
    files.push_back({name, sums_of_text(original, kKey1)});
  }
  const RunResult result = run_batch({"1", dir / "tree"}, options);
  EXPECT_EQ(result.out, "16 decoded, 0 not decoded.\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(expect_each_file_whole(result, files, kKey1), 16);
}

// Each file at most once, even where a name reaches no file at the walk:
// "x" given twice, missing when the batch walks and made while strace
// holds the first open of it for 3 s. The second name reaches the file the
// first did, and is left alone.
TEST(BatchProgram, ANameThatAppearsAfterTheWalkIsDecodedOnce) {
  const std::string why = why_no_trace();
  if (!why.empty()) GTEST_SKIP() << why;
  const TempDir dir;
  const fs::path log = dir / "strace.log";
  RunOptions options = strace_options(
      {"-o", log.string(), "-P", "x", "-e", "trace=openat,openat2", "-e",
       "inject=openat,openat2:delay_enter=3000000:when=1"});
  options.program = batch_path();
  options.working_directory = dir.path();
  const RunningTool tool = start_tool({"-j", "1", "1", "x", "x"}, options);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text_so_far(log).find("openat") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string original = every_byte_value(1000, 9);
  write_file(dir / "x", original);
  const RunResult result = finish_tool(tool);

  // The first open was held, and found the file made meanwhile.
  const std::string trace_text = text_so_far(log);
  const std::string first = trace_text.substr(0, trace_text.find('\n'));
  EXPECT_NE(first.find("(DELAYED)"), std::string::npos) << trace_text;
  EXPECT_EQ(first.find("ENOENT"), std::string::npos) << trace_text;
  EXPECT_EQ(result.out,
            "x: Left alone: the same file as another name of this batch.\n"
            "1 decoded, 1 not decoded.\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(read_file(dir / "x") == xored(original, kKey1))
      << "x is not decoded once";
  EXPECT_EQ(expect_each_file_whole(
                result, {{dir / "x", sums_of_text(original, kKey1)}}, kKey1),
            1);
}

// What a terminal would act on or reorder reaches it quoted, through the
// real program: a raw 0x9B (CSI), U+202E, DEL, bytes that are not UTF-8, a
// quote beside them; plain UTF-8 stays as it is. Each line stays one line,
// byte for byte.
TEST(BatchProgram, NamesATerminalWouldMisreadAreQuoted) {
  const TempDir dir;
  for (const char* name : {"a\x9b"
                           "2J.dat",
                           "b\xe2\x80\xae"
                           "tad.exe",
                           "c'\x7f.dat", "d\xff.dat", "e\xc3\xa9.dat"})
    put_file(dir / "files" / name, "x");
  const RunResult listed = run_batch({"-n", "2", dir / "files"});
  EXPECT_EQ(listed.out, with_dir("'@/files/a'$'\\233''2J.dat'\n"
                                 "'@/files/b'$'\\342\\200\\256''tad.exe'\n"
                                 "'@/files/c'\\'$'\\177''.dat'\n"
                                 "'@/files/d'$'\\377''.dat'\n"
                                 "@/files/e\xc3\xa9.dat\n"
                                 "5 to be decoded, 0 not to be decoded.\n",
                                 dir.path()));
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.exit_code, 0);
}

}  // namespace
