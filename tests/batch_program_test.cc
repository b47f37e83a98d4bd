// dorv_dec_batch as a user runs it: its options and usage errors, names
// that would break a line, lists of names, the dry run, a batch stopped
// part-way by SIGINT, and the memory budget. The cases of the batch unit
// itself run through it in folder_walk_test.cc.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

TEST(BatchProgram, AListThatCannotBeReadIsStatusTwo) {
  const TempDir dir;
  const RunResult result =
      run_batch({"--files0-from=" + (dir / "no list").string(), "1"});
  EXPECT_EQ(result.out, "dorv_dec_batch: cannot read the names from '" +
                            (dir / "no list").string() + "'\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 2);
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
const char* const kChoiceFiles[] = {"a.dat",     "b.txt",  "sub/c.DAT",
                                    "sub/d.dat", ".h.dat", ".hidden/e.dat"};

struct ChoiceCase {
  std::vector<std::string> args;  // "@" for the tree
  std::vector<std::string> decoded;
  std::string out;
  std::uint8_t key = kKey1;
};

const ChoiceCase kChoiceCases[] = {
    {{"1", "@"},
     {"a.dat", "b.txt", "sub/c.DAT", "sub/d.dat"},
     "Left alone: 2 hidden or system files and folders.\n"
     "4 decoded, 0 not decoded.\n"},
    {{"-e", "dat", "1", "@"},
     {"a.dat", "sub/d.dat"},
     "Left alone: 2 hidden or system files and folders.\n"
     "2 decoded, 0 not decoded.\n"},
    {{"1", "@", "--extension=.txt", "-edat"},
     {"a.dat", "b.txt", "sub/d.dat"},
     "Left alone: 2 hidden or system files and folders.\n"
     "3 decoded, 0 not decoded.\n"},
    {{"--hidden", "-j2", "1", "@"},
     {"a.dat", "b.txt", "sub/c.DAT", "sub/d.dat", ".h.dat", ".hidden/e.dat"},
     "6 decoded, 0 not decoded.\n"},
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

// Where this process may make a memory cgroup of its own below its own
// (version 1, or version 2 with the memory controller): its folder, or ""
// with the reason in |*why|.
fs::path make_memory_cgroup(std::string* why) {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const std::size_t second = line.find(':', line.find(':') + 1);
    const std::string controllers =
        line.substr(line.find(':') + 1, second - line.find(':') - 1);
    const std::string path = line.substr(second + 1);
    fs::path base;
    if (controllers == "memory") base = "/sys/fs/cgroup/memory";
    if (line.starts_with("0::")) base = "/sys/fs/cgroup";
    if (base.empty()) continue;
    const fs::path group =
        base / fs::path(path).relative_path() /
        ("dorv_dec_engine_test_" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::create_directory(group, error)) continue;
    const char* limit =
        controllers == "memory" ? "memory.limit_in_bytes" : "memory.max";
    if (fs::exists(group / limit)) return group;
    fs::remove(group, error);
  }
  *why =
      "no memory cgroup can be made here (root and a writable cgroup "
      "file system with the memory controller are needed)";
  return {};
}

// The budget is half of what the container allows: with a cgroup limit of
// 256 MiB, files of 48 MiB run two at a time, whatever -j asks, and the
// peak resident memory stays within the budget.
TEST(BatchProgram, TheBuffersInFlightStayWithinTheCgroupsBudget) {
  std::string why;
  const fs::path group = make_memory_cgroup(&why);
  if (group.empty()) GTEST_SKIP() << why;
  struct Cleanup {
    fs::path group;
    ~Cleanup() { (void)::rmdir(group.c_str()); }
  } cleanup{group};
  const bool v1 = fs::exists(group / "memory.limit_in_bytes");
  std::ofstream(group / (v1 ? "memory.limit_in_bytes" : "memory.max"))
      << (256 << 20);
  const TempDir dir(fs::current_path());
  constexpr int kFiles = 6;
  const std::string original = every_byte_value(48 << 20, 5);
  for (int i = 0; i < kFiles; ++i)
    put_file(dir / "tree" / (std::to_string(i) + ".dat"), original);
  RunOptions options;
  options.timeout_seconds = 120;
  options.prefix = {"sh", "-c",
                    "echo $$ >\"$GROUP/cgroup.procs\" && exec /usr/bin/time "
                    "-f %M -o \"$PEAK\" \"$0\" \"$@\""};
  options.environment = {"GROUP=" + group.string(),
                         "PEAK=" + (dir / "peak").string()};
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
