// The drop target's batch, run as the real program on real trees: every file
// reached exactly once, however many names reach it (a folder with its own
// files and subfolders, hard links, a link to a folder of the tree, a folder
// by two paths), links inside a tree left alone, and nothing of the
// program's own folder decoded, whatever name reaches it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1

const char kProgramFolderLine[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
const char kHiddenLine[] =
    "Left alone: 2 hidden or system files and folders.\n";
const char kLinksLine[] = "Left alone: 2 links inside folders, not followed.\n";
const char kOneHiddenLine[] =
    "Left alone: 1 hidden or system file or folder.\n";
const char kFolderNotRead[] = ": Folder not read: its files are unknown.\n";
const char kChanged[] = ": File changed during decode.\n";
const char kStopped[] = ": Not decoded: stopped by a signal.\n";

// A program folder with the drop target of mode 1 in it, and beside it a
// tree of data:
//   data/a.dat, data/sub/b.dat, data/sub/deeper/c.dat
//   data/sub/a again.dat     a hard link of data/a.dat
//   data/sub/up              a symbolic link to data: a loop
//   data/sub/b link.dat      a symbolic link to data/sub/b.dat
//   data/.thumbs, data/.hidden/d.dat   hidden, left alone
//   data alias               a symbolic link to data
//   programs alias           a symbolic link to programs
//   tool again               a hard link of the drop target
//   single/one.dat, single/.only   a folder with exactly one hidden entry
//   perms/a/x.dat, perms/b/z.dat, perms/c/y.dat, perms/d/w.dat
//                            all owned by uid 65534, where perms/b is
//                            unreadable to it and perms/d may be listed but
//                            not searched
class Tree {
 public:
  Tree() {
    fs::create_directories(dir_ / "programs");
    fs::copy_file(tool_path().parent_path() / "decode_mode_1", program());
    fs::copy_file(tool_path().parent_path() / "dorv_dec_batch",
                  dir_ / "programs/dorv_dec_batch");
    for (const char* folder : {"data/sub/deeper", "data/.hidden", "single",
                               "perms/a", "perms/b", "perms/c", "perms/d"})
      fs::create_directories(dir_ / folder);
    unsigned first = 0;
    for (const char* file :
         {"data/a.dat", "data/sub/b.dat", "data/sub/deeper/c.dat",
          "data/.thumbs", "data/.hidden/d.dat", "single/one.dat",
          "single/.only", "perms/a/x.dat", "perms/b/z.dat", "perms/c/y.dat",
          "perms/d/w.dat"}) {
      originals_[file] = every_byte_value(1000 + first, first);
      write_file(dir_ / file, originals_[file]);
      first += 7;
    }
    fs::create_hard_link(dir_ / "data/a.dat", dir_ / "data/sub/a again.dat");
    fs::create_directory_symlink("..", dir_ / "data/sub/up");
    fs::create_symlink("b.dat", dir_ / "data/sub/b link.dat");
    fs::create_directory_symlink("data", dir_ / "data alias");
    fs::create_directory_symlink("programs", dir_ / "programs alias");
    fs::create_hard_link(program(), dir_ / "tool again");
    program_bytes_ = read_file(program());
    // Only the runs as another user ever name perms; for them its files are
    // their own, and only the folders' bits keep them out. Without root,
    // that user is this one; where root cannot be another user (a user
    // namespace that maps root alone), those runs do not happen.
    if (running_as_root() && why_no_other_user().empty()) {
      for (const auto& entry : fs::recursive_directory_iterator(dir_ / "perms"))
        EXPECT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
      EXPECT_EQ(::chown((dir_ / "perms").c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir_ / "perms/b", fs::perms::none);
    fs::permissions(dir_ / "perms/d", fs::perms::owner_read |
                                          fs::perms::group_read |
                                          fs::perms::others_read);
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path operator/(const char* name) const { return dir_ / name; }
  fs::path program() const { return dir_ / "programs/decode_mode_1"; }

  // Fails unless the files named in |decoded| are XORed with the key once
  // and every other file and the program folder are as they were.
  void expect_decoded(const std::vector<std::string>& decoded) const {
    // The run is over: the folders it was kept out of are opened again, so
    // that their files can be read here whoever runs the test.
    fs::permissions(dir_ / "perms/b", fs::perms::owner_all);
    fs::permissions(dir_ / "perms/d", fs::perms::owner_all);
    for (const auto& [file, original] : originals_) {
      const bool once = std::ranges::find(decoded, file) != decoded.end();
      EXPECT_TRUE(read_file(dir_ / file) ==
                  (once ? xored(original, kKey) : original))
          << file << (once ? " is not decoded once" : " changed");
    }
    EXPECT_TRUE(read_file(program()) == program_bytes_)
        << "the program folder changed";
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> originals_;
  std::string program_bytes_;
};

struct DropCase {
  const char* name;
  std::vector<const char*> dropped;
  // The lines expected before the summary, each with "@" for the path of
  // the tree.
  std::vector<std::string> lines;
  std::vector<std::string> decoded;
  int not_decoded = 0;
  bool unprivileged = false;  // run as uid 65534, whose bits apply
};

const std::vector<std::string> kEveryVisible = {"data/a.dat", "data/sub/b.dat",
                                                "data/sub/deeper/c.dat"};

const DropCase kDropCases[] = {
    {"a folder", {"data"}, {kHiddenLine, kLinksLine}, kEveryVisible},
    {"a folder with its own file and its subfolder, either way round",
     {"data/sub/deeper/c.dat", "data", "data/a.dat", "data/sub"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"a subfolder, then its folder",
     {"data/sub", "data"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"two hard links of one file",
     {"data/a.dat", "data/sub/a again.dat"},
     {},
     {"data/a.dat"}},
    {"a file and a link to it, given",
     {"data/sub/b link.dat", "data/sub/b.dat"},
     {},
     {"data/sub/b.dat"}},
    {"a link in the tree to its own folder, given itself",
     {"data/sub/up"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"one folder by two paths",
     {"data alias", "data"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"a hidden folder given itself",
     {"data/.hidden"},
     {},
     {"data/.hidden/d.dat"}},
    {"the program folder, by its name, by a link and a hard link of its "
     "program",
     {"programs", "programs alias", "tool again", "programs/decode_mode_1",
      "data/a.dat"},
     {std::string("@/programs") + kProgramFolderLine},
     {"data/a.dat"}},
    {"the program folder by a link first",
     {"programs alias", "programs"},
     {std::string("@/programs alias") + kProgramFolderLine},
     {}},
    {"a folder with exactly one hidden entry",
     {"single"},
     {kOneHiddenLine},
     {"single/one.dat"}},
    // Each folder not read counts as not decoded, and those after it are
    // walked all the same. One that may be listed but not searched gives
    // no file's open error: its files cannot be known either.
    {"as another user, a folder it cannot read and one it cannot search "
     "among folders it can",
     {"perms"},
     {std::string("@/perms/b") + kFolderNotRead,
      std::string("@/perms/d") + kFolderNotRead},
     {"perms/a/x.dat", "perms/c/y.dat"},
     2,
     true},
    // A folder given that cannot be opened is reported as one met inside
    // a tree is, and the names after it are taken all the same.
    {"as another user, a folder given that it cannot read",
     {"perms/b", "perms/a"},
     {std::string("@/perms/b") + kFolderNotRead},
     {"perms/a/x.dat"},
     1,
     true},
};

// The two programs on the batch: the drop target, and dorv_dec_batch with
// mode 1 and several files at once, each from the program folder.
struct FrontEnd {
  const char* name;
  const char* program;
  std::vector<fs::path> arguments;  // before the names
};

const FrontEnd kFrontEnds[] = {
    {"the drop target", "programs/decode_mode_1", {}},
    {"dorv_dec_batch -j 3", "programs/dorv_dec_batch", {"-j", "3", "1"}},
};

// Runs |front_end| of |tree| on |names|, as another user if |unprivileged|.
RunResult run_batch(const Tree& tree, const FrontEnd& front_end,
                    const std::vector<fs::path>& names,
                    bool unprivileged = false) {
  RunOptions options;
  options.program = tree / front_end.program;
  options.unprivileged = unprivileged;
  std::vector<fs::path> arguments = front_end.arguments;
  arguments.insert(arguments.end(), names.begin(), names.end());
  return run_tool(arguments, options);
}

// Every line of |lines| with "@" at its start replaced by |root|.
std::string joined(const std::vector<std::string>& lines,
                   const fs::path& root) {
  std::string text;
  for (const std::string& line : lines)
    text += line.starts_with('@') ? root.string() + line.substr(1) : line;
  return text;
}

TEST(FileBatch, EveryFileReachedIsDecodedOnce) {
  std::string skipped;
  for (const FrontEnd& front_end : kFrontEnds) {
    for (const DropCase& c : kDropCases) {
      SCOPED_TRACE(std::string(front_end.name) + ": " + c.name);
      if (c.unprivileged && !why_no_other_user().empty()) {
        skipped += std::string(c.name) + ": " + why_no_other_user() + "\n";
        continue;
      }
      const Tree tree;
      std::vector<fs::path> names;
      for (const char* name : c.dropped) names.push_back(tree / name);
      const RunResult result =
          run_batch(tree, front_end, names, c.unprivileged);
      EXPECT_EQ(result.out, joined(c.lines, tree.root()) +
                                std::to_string(c.decoded.size()) +
                                " decoded, " + std::to_string(c.not_decoded) +
                                " not decoded.\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_code, c.not_decoded == 0 ? 0 : 1);
      tree.expect_decoded(c.decoded);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A file that is not decoded gets the tool's own message and status 1; the
// files around it are decoded all the same, and a name of nothing is one
// file not decoded.
TEST(FileBatch, FilesNotDecodedAreListedWithTheToolsMessage) {
  for (const FrontEnd& front_end : kFrontEnds) {
    SCOPED_TRACE(front_end.name);
    const Tree tree;
    const RunResult result = run_batch(
        tree, front_end,
        {tree / "data/sub", tree / "missing.dat", tree / "data/a.dat"});
    EXPECT_EQ(result.out, (tree / "missing.dat").string() +
                              ": File open error.\n" + kLinksLine +
                              "3 decoded, 1 not decoded.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    tree.expect_decoded(kEveryVisible);
  }
}

// A folder of the tree swapped while the batch runs, between the walk and
// the open of its file: the batch reaches nothing outside the tree through
// it, nothing twice, and names the file it could not decode.
struct SwapCase {
  const char* name;
  void (*swap)(const fs::path& data);
  std::vector<std::string> lines;  // before the summary, "@" the tree's path
  std::vector<std::string> decoded;
};

// |data|/x for a link to |target|, the folder itself kept aside.
void link_x_to(const fs::path& data, const char* target) {
  fs::rename(data / "x", data.parent_path() / "x aside");
  fs::create_directory_symlink(target, data / "x");
}

const SwapCase kSwapCases[] = {
    {"a folder swapped for a link to a folder outside the tree",
     [](const fs::path& data) { link_x_to(data, "../outside"); },
     {std::string("@/data/x/f.dat") + kChanged},
     {"data/y/f.dat"}},
    {"a folder swapped for a link to its sibling",
     [](const fs::path& data) { link_x_to(data, "y"); },
     {std::string("@/data/x/f.dat") + kChanged},
     {"data/y/f.dat"}},
    // No link anywhere: only the identity of what is opened tells.
    {"two folders exchanged",
     [](const fs::path& data) {
       ASSERT_EQ(::renameat2(AT_FDCWD, (data / "x").c_str(), AT_FDCWD,
                             (data / "y").c_str(), RENAME_EXCHANGE),
                 0);
     },
     {std::string("@/data/x/f.dat") + kChanged,
      std::string("@/data/y/f.dat") + kChanged},
     {}},
};

// A program folder with the drop target of mode 1 in it, and |files|, each
// with bytes of its own, beside it.
class SmallTree {
 public:
  explicit SmallTree(const std::vector<std::string>& files) {
    fs::create_directories(dir_ / "programs");
    fs::copy_file(tool_path().parent_path() / "decode_mode_1", program());
    fs::copy_file(tool_path().parent_path() / "dorv_dec_batch",
                  dir_ / "programs/dorv_dec_batch");
    unsigned first = 0;
    for (const std::string& file : files) {
      fs::create_directories((dir_ / file).parent_path());
      originals_[file] = every_byte_value(3000 + first, first);
      write_file(dir_ / file, originals_[file]);
      first += 11;
    }
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  fs::path program() const { return dir_ / "programs/decode_mode_1"; }
  // The batch program, for a test that holds its files in the order
  // planned: run with "-j 1", one file after another.
  fs::path one_at_a_time() const { return dir_ / "programs/dorv_dec_batch"; }
  // Fails unless the files first made are XORed with the key once where
  // |decoded| names them, as they were elsewhere, each at |place(name)|.
  void expect_decoded(const std::vector<std::string>& decoded,
                      std::string (*place)(const std::string&)) const {
    for (const auto& [file, original] : originals_) {
      const bool once = std::ranges::find(decoded, file) != decoded.end();
      EXPECT_TRUE(read_file(dir_ / place(file)) ==
                  (once ? xored(original, kKey) : original))
          << file << (once ? " is not decoded once" : " changed");
    }
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> originals_;
};

// Waits up to 10 s for |text| to show in the file at |path|.
bool shows_up(const fs::path& path, const std::string& text) {
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < by) {
    if (text_so_far(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(FileBatch, AFolderSwappedDuringTheBatchLeadsNowhereElse) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  // The race is held at the file's open; an emulator makes the opens of
  // its own (qemu's user mode has no openat2, and walks the name itself),
  // so the open to hold is not the program's.
  if (!emulator_command().empty())
    GTEST_SKIP() << "under an emulator, the opens strace sees are the "
                    "emulator's";
  for (const SwapCase& c : kSwapCases) {
    SCOPED_TRACE(c.name);
    const SmallTree tree({"data/x/f.dat", "data/y/f.dat", "outside/f.dat"});
    const fs::path trace = tree / "trace";
    // The first open of data/x/f.dat, by whatever call and name, is held
    // for 3 s once the walk is done; the swap comes meanwhile.
    RunOptions options = strace_options(
        {"-o", trace.string(), "-P", (tree / "data/x/f.dat").string(), "-P",
         "x/f.dat", "-e", "trace=open,openat,openat2", "-e",
         "inject=open,openat,openat2:delay_enter=3000000:when=1"});
    options.program = tree.one_at_a_time();
    const RunningTool tool =
        start_tool({"-j", "1", "1", tree / "data"}, options);
    const bool held = shows_up(trace, "f.dat\"");
    EXPECT_TRUE(held) << "the open of data/x/f.dat was never seen";
    if (held) c.swap(tree / "data");
    const RunResult result = finish_tool(tool);
    EXPECT_EQ(result.out, joined(c.lines, tree.root()) +
                              std::to_string(c.decoded.size()) + " decoded, " +
                              std::to_string(2 - c.decoded.size()) +
                              " not decoded.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    // Each file where it is now: x's own aside, or exchanged with y's.
    const bool exchanged = fs::exists(tree / "data/x") &&
                           !fs::is_symlink(tree / "data/x") &&
                           !fs::exists(tree / "x aside");
    tree.expect_decoded(
        c.decoded, exchanged ? +[](const std::string& file) {
          return file == "data/x/f.dat"   ? std::string("data/y/f.dat")
                 : file == "data/y/f.dat" ? std::string("data/x/f.dat")
                                          : file;
        }
                             : +[](const std::string& file) {
                                 return file == "data/x/f.dat"
                                            ? std::string("x aside/f.dat")
                                            : file;
                               });
  }
}

// A kernel without openat2() (ENOSYS), or a sandbox whose filter refuses
// it (EPERM, as seccomp profiles do), still has every file reached: the
// names below the folder given are then opened one step at a time, each
// without following a link.
TEST(FileBatch, AKernelThatRefusesOpenat2IsWalkedOneStepAtATime) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  // qemu's user mode has no openat2 of its own to refuse.
  if (!emulator_command().empty())
    GTEST_SKIP() << "under an emulator, the calls strace sees are the "
                    "emulator's";
  for (const char* error : {"EPERM", "ENOSYS"}) {
    SCOPED_TRACE(error);
    const SmallTree tree({"data/a/b/deep.dat", "data/top.dat"});
    const fs::path trace = tree / "trace";
    RunOptions options =
        strace_options({"-o", trace.string(), "-e", "trace=openat2", "-e",
                        std::string("inject=openat2:error=") + error});
    options.program = tree.one_at_a_time();
    const RunResult result = run_tool({"-j", "2", "1", tree / "data"}, options);
    EXPECT_EQ(result.out, "2 decoded, 0 not decoded.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(read_file(trace).find(std::string("= -1 ") + error),
              std::string::npos)
        << "openat2 was never refused";
    tree.expect_decoded(
        {"data/a/b/deep.dat", "data/top.dat"},
        +[](const std::string& file) { return file; });
  }
}

// After a file left damaged the batch holds the termination signals to the
// end, so that its status can say so; a later file's wait for another
// holder's lock must still end at one, with nothing of it written, and
// every file not decoded named.
TEST(FileBatch, ASignalEndsALockWaitAfterADamagedFile) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  const SmallTree tree({"data/1.dat", "data/2.dat", "data/3.dat"});
  const fs::path trace = tree / "trace";
  const fs::path second = tree / "data/2.dat";
  // Every flush of data/1.dat fails: its rewrite, then its restore, which
  // leaves it damaged as far as the batch can know.
  RunOptions options = strace_options(
      {"-o", trace.string(), "-P", (tree / "data/1.dat").string(), "-P",
       second.string(), "-e", "trace=fdatasync,flock", "-e",
       "inject=fdatasync:error=EIO"});
  options.program = tree.one_at_a_time();
  const int held = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const RunningTool tool = start_tool({"-j", "1", "1", tree / "data"}, options);
  // The batch's own process, strace's child, asks for data/2.dat's lock.
  EXPECT_TRUE(shows_up(trace, "EAGAIN")) << "the batch never met the lock";
  const std::string traced = text_so_far(trace);
  const int batch = std::atoi(traced.c_str());
  ASSERT_GT(batch, 0) << traced;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(batch, SIGTERM);
  // The lock stays held for as long as the batch may take to end.
  siginfo_t info{};
  bool ended = false;
  while (!ended &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(5)) {
    ended = ::waitid(P_PID, static_cast<id_t>(tool.pid), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == tool.pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended) << "the batch goes on waiting for the lock";
  ::close(held);
  const RunResult result = finish_tool(tool);
  EXPECT_EQ(result.out, (tree / "data/1.dat").string() +
                            ": File write error. (file damaged)\n" +
                            second.string() + kStopped +
                            (tree / "data/3.dat").string() + kStopped +
                            "Stopped by a signal: 1 file not started.\n"
                            "0 decoded, 3 not decoded.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(read_file(second) == every_byte_value(3011, 11))
      << "data/2.dat changed";
  EXPECT_TRUE(read_file(tree / "data/3.dat") == every_byte_value(3022, 22))
      << "data/3.dat changed";
}

TEST(FileBatch, NoNamesSaysHowToUseIt) {
  const Tree tree;
  RunOptions options;
  options.program = tree.program();
  const RunResult result = run_tool({}, options);
  EXPECT_EQ(result.out,
            "Drop files or folders onto this program to decode them with "
            "mode 1.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
  tree.expect_decoded({});
}

// A tree |depth| folders deep ("d" in "d" in ...), each folder holding
// f.dat with bytes of its own; made and read back one step at a time, each
// below the folder before, since its names pass PATH_MAX.
class DeepTree {
 public:
  explicit DeepTree(int depth) : depth_(depth) {
    int at = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && at >= 0; ++level) {
      write_at(at, original(level));
      EXPECT_EQ(::mkdirat(at, "d", 0755), 0);
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    EXPECT_GE(at, 0) << "the tree could not be made";
    if (at >= 0) ::close(at);
  }

  const fs::path& root() const { return dir_.path(); }

  // Fails unless every file is XORed with the key once.
  void expect_decoded() const {
    int at = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int wrong = 0;
    for (int level = 0; level < depth_ && at >= 0; ++level) {
      if (read_at(at) != xored(original(level), kKey)) ++wrong;
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    EXPECT_GE(at, 0) << "the tree could not be read";
    if (at >= 0) ::close(at);
    EXPECT_EQ(wrong, 0) << "files not decoded once";
  }

 private:
  static std::string original(int level) {
    return every_byte_value(64, static_cast<unsigned>(level) % 251U);
  }
  static void write_at(int folder, const std::string& bytes) {
    const int fd = ::openat(folder, "f.dat",
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static std::string read_at(int folder) {
    const int fd = ::openat(folder, "f.dat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes(128, '\0');
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  }

  TempDir dir_;
  int depth_;
};

// The calls counted in the summary of "strace -c" written to |trace|; -1
// when there is none.
long traced_calls(const fs::path& trace) {
  const std::string text = read_file(trace);
  const std::size_t end = text.rfind(" total");
  if (end == std::string::npos) return -1;
  const std::size_t start = text.rfind('\n', end);
  std::vector<std::string> words;
  std::string word;
  for (const char c :
       text.substr(start == std::string::npos ? 0 : start + 1, end)) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  // "% time", seconds, usecs/call, calls, errors (left out when none).
  return words.size() >= 4 ? std::atol(words[3].c_str()) : -1;
}

// Past PATH_MAX every folder and every file of a deep tree is still
// reached, and below the folder that holds it, not again from the folder
// given one step at a time: the opens grow with the depth, not with its
// square. Counted, not timed, at two depths past PATH_MAX ("d/" is two
// characters), both for the walk and the decode with two threads. So does
// the memory a dry run takes, which lists every file's whole name: a plan
// that kept each file's whole way down would hold the square of the depth
// in names (over 200 MiB more at 3,000 levels than at 2,500).
TEST(FileBatch, ADeepTreeIsDecodedInOpensThatGrowWithItsDepth) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  if (!emulator_command().empty())
    GTEST_SKIP() << "under an emulator, the opens strace sees are the "
                    "emulator's";
  constexpr int kDepths[] = {2500, 3000};
  // Each level is a folder listed and a file decoded: a few opens each.
  constexpr long kOpensPerLevel = 12;
  long calls[2] = {};
  long peak_kib[2] = {};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(std::to_string(kDepths[i]) + " levels");
    const DeepTree tree(kDepths[i]);
    const TempDir scratch;
    const fs::path trace = scratch / "trace";
    RunOptions options = strace_options(
        {"-o", trace.string(), "-c", "-e", "trace=open,openat,openat2"});
    options.program = tool_path().parent_path() / "dorv_dec_batch";
    options.timeout_seconds = 120;
    const RunResult result = run_tool({"-j", "2", "1", tree.root()}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out,
              std::to_string(kDepths[i]) + " decoded, 0 not decoded.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    tree.expect_decoded();
    calls[i] = traced_calls(trace);
    EXPECT_GT(calls[i], 0) << "no count of the opens";
    EXPECT_LE(calls[i], kOpensPerLevel * kDepths[i]);

    RunOptions timed;
    timed.program = options.program;
    timed.timeout_seconds = 120;
    timed.prefix = {"/usr/bin/time", "-f", "%M", "-o",
                    (scratch / "peak").string()};
    // An address sanitizer's quarantine keeps what is freed for a while,
    // which would count every name made as kept.
    // Built by appending, which g++ 12 at -O3 does not take for an
    // overlapping copy.
    std::string asan_options("ASAN_OPTIONS=");
    if (const char* sanitizer = std::getenv("ASAN_OPTIONS"))
      asan_options.append(sanitizer).append(":");
    timed.environment = {asan_options.append("quarantine_size_mb=0")};
    const RunResult listed = run_tool({"-n", "1", tree.root()}, timed);
    EXPECT_FALSE(listed.timed_out);
    std::string summary("\n");
    summary.append(std::to_string(kDepths[i]))
        .append(" to be decoded, 0 not to be decoded.\n");
    EXPECT_TRUE(listed.out.ends_with(summary)) << listed.out.substr(
        listed.out.size() - std::min<std::size_t>(listed.out.size(), 200));
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.exit_code, 0);
    std::ifstream(scratch / "peak") >> peak_kib[i];
    EXPECT_GT(peak_kib[i], 0) << "no figure for the peak memory";
  }
  EXPECT_LE(calls[1] - calls[0], kOpensPerLevel * (kDepths[1] - kDepths[0]))
      << calls[0] << " opens, then " << calls[1];
  // The names listed are made one at a time; what is kept grows with the
  // folders, a few hundred bytes each.
  EXPECT_LE(peak_kib[1] - peak_kib[0], 16 * 1024)
      << peak_kib[0] << " KiB at the peak, then " << peak_kib[1];
}

// A limit on descriptors too low for a file's open is named in the file's
// line, and the walk lists every folder all the same; where the batch's
// threads share one table of descriptors (a kernel that refuses them one
// each, as unshare's refusal stands for here), a thread waits for the
// descriptors that the others hold instead of failing its files.
struct DescriptorCase {
  const char* name;
  int limit;
  std::vector<std::string> arguments;  // before the folder
  bool shared_table = false;
  int files =
      3;  // data/x.dat, data/a/y.dat, data/a/b/z.dat; else data/sN/fN.dat
  std::vector<std::string> lines;  // "@" the tree's path
  std::vector<std::string> decoded;
  int status = 1;
};

const char kNoDescriptors[] =
    ": Not decoded: too few file descriptors free (see ulimit -n).\n";

std::vector<std::string> spread_files(int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back("data/s" + std::to_string(i) + "/f" + std::to_string(i) +
                    ".dat");
  }
  return files;
}

const DescriptorCase kDescriptorCases[] = {
    // Three taken by standard input, output and error: two are left, and a
    // file below a folder is opened through two while the folder's is open.
    {"ulimit -n 5, one job",
     5,
     {"-j", "1", "1"},
     false,
     3,
     {std::string("@/data/x.dat") + kNoDescriptors,
      std::string("@/data/a/y.dat") + kNoDescriptors,
      std::string("@/data/a/b/z.dat") + kNoDescriptors,
      "0 decoded, 3 not decoded.\n"},
     {}},
    // A dry run opens each file as the run does, and says what the run
    // would.
    {"ulimit -n 5, a dry run",
     5,
     {"-n", "1"},
     false,
     3,
     {std::string("@/data/x.dat") + kNoDescriptors,
      std::string("@/data/a/y.dat") + kNoDescriptors,
      std::string("@/data/a/b/z.dat") + kNoDescriptors,
      "0 to be decoded, 3 not to be decoded.\n"},
     {}},
    {"ulimit -n 7, three jobs sharing one table of descriptors",
     7,
     {"-j", "3", "1"},
     true,
     40,
     {"40 decoded, 0 not decoded.\n"},
     spread_files(40),
     0},
};

TEST(FileBatch, ALowLimitOnDescriptorsIsWaitedForOrNamed) {
  if (!emulator_command().empty())
    GTEST_SKIP() << "under an emulator, its own descriptors count against "
                    "the limit";
  for (const DescriptorCase& c : kDescriptorCases) {
    SCOPED_TRACE(c.name);
    if (c.shared_table) {
      if (const std::string why = why_no_trace(); !why.empty()) {
        ADD_FAILURE() << "strace is needed: " << why;
        continue;
      }
    }
    const std::vector<std::string> files =
        c.files == 3 ? std::vector<std::string>{"data/x.dat", "data/a/y.dat",
                                                "data/a/b/z.dat"}
                     : spread_files(c.files);
    const SmallTree tree(files);
    const TempDir scratch;
    RunOptions options;
    if (c.shared_table)
      options =
          strace_options({"-o", (scratch / "trace").string(), "-e",
                          "trace=unshare", "-e", "inject=unshare:error=EPERM"});
    options.program = tree.one_at_a_time();
    options.descriptor_limit = c.limit;
    std::vector<fs::path> arguments(c.arguments.begin(), c.arguments.end());
    arguments.push_back(tree / "data");
    const RunResult result = run_tool(arguments, options);
    EXPECT_EQ(result.out, joined(c.lines, tree.root()));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, c.status);
    tree.expect_decoded(
        c.decoded, +[](const std::string& file) { return file; });
  }
}

}  // namespace
