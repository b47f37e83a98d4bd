// dorv_dec_batch on ground that is not its own: the kernel's file systems
// (the system's /sys and /proc, bound read-only inside a tree in a mount
// namespace of the test's own, and only ever listed by dry runs there), the
// root folder, and its own programs where there is no /proc (a chroot).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint8_t kKey1 = 0x3C;  // mode 1

fs::path batch_path() { return tool_path().parent_path() / "dorv_dec_batch"; }

RunResult run_batch(const std::vector<std::string>& args,
                    RunOptions options = {}) {
  if (options.program.empty()) options.program = batch_path();
  std::vector<fs::path> words(args.begin(), args.end());
  return run_tool(words, options);
}

// |text| with each "@" replaced by |dir|.
std::string with_dir(std::string text, const fs::path& dir) {
  for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
    text.replace(at, 1, dir.string());
    at += dir.string().size();
  }
  return text;
}

std::vector<std::string> with_dir(const std::vector<std::string>& words,
                                  const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& word : words) out.push_back(with_dir(word, dir));
  return out;
}

// Runs |command| through the shell; returns what it printed when it fails,
// "" when it exits 0.
std::string failure_of(const std::string& command) {
  FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot start a shell";
  std::string out;
  char chunk[512];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    out.append(chunk, got);
  if (::pclose(pipe) == 0) return "";
  return out.empty() ? "\"" + command + "\" failed" : out;
}

// The same text as a shell word, in single quotes.
std::string shell_word(const fs::path& path) {
  std::string word = "'";
  for (const char c : path.string())
    word += c == '\'' ? "'\\''" : std::string(1, c);
  return word + "'";
}

constexpr char kKernelLine[] =
    ": Left alone: the kernel's own file system, not decoded.\n";
constexpr char kProgramLine[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
constexpr char kTry[] = "Try 'dorv_dec_batch --help' for more information.\n";

// The shell's commands that bind the system's /sys and /proc at |sys| and
// |proc|, each bind then made read-only, in a mount namespace whose mounts
// were all made private first, so that nothing reaches another namespace.
// No fresh sysfs or proc is mounted: they would share the host's superblock.
std::string bind_kernel_mounts(const fs::path& sys, const fs::path& proc) {
  return "mount --make-rprivate / && mount --bind /sys " + shell_word(sys) +
         " && mount -o remount,bind,ro " + shell_word(sys) +
         " && mount --bind /proc " + shell_word(proc) +
         " && mount -o remount,bind,ro " + shell_word(proc);
}

// The lines of strace's |log| for the opens, each up to its result, which
// names what the open reached (strace -y names every descriptor by its
// path, the folder an open is relative to included), the working folder
// left out.
std::vector<std::string> opens_in(const fs::path& log) {
  std::vector<std::string> opens;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("open") == std::string::npos) continue;
    std::string open = line.substr(0, line.rfind(") = "));
    // Relative names show the working folder, which runs may differ in.
    const std::size_t cwd = open.find("AT_FDCWD<");
    if (cwd != std::string::npos)
      open.erase(cwd + 8, open.find('>', cwd) + 1 - (cwd + 8));
    opens.push_back(open);
  }
  return opens;
}

// The tracer before the program: every open of any file, by any thread,
// each descriptor shown with its path, into |log|.
std::vector<std::string> strace_words(const fs::path& log) {
  RunOptions options = strace_options(
      {"-y", "-o", log.string(), "-e", "trace=open,openat,openat2,creat"});
  return options.prefix;
}

struct KernelCase {
  const char* what;
  std::vector<std::string> args;  // "@" for the tree
  std::string out;
  // The run opens something of the tree itself: a folder to list, or, as
  // a dry run looks at each file as the run would, a file for reading.
  bool tree_opened;
};

// The tree: a.dat, sub/b.dat, and kernel/sys and kernel/proc, where the
// system's /sys and /proc are bound.
const KernelCase kKernelCases[] = {
    {"the tree named: each kernel mount met inside it is left alone",
     {"-n", "1", "@"},
     "@/kernel/proc" + std::string(kKernelLine) + "@/kernel/sys" + kKernelLine +
         "@/a.dat\n@/sub/b.dat\n"
         "2 to be decoded, 2 not to be decoded.\n",
     true},
    {"the mounts and files on them named: each left alone, by its name",
     {"-n", "1", "@/kernel/sys", "@/kernel/sys/kernel/uevent_seqnum",
      "@/kernel/proc/sys/vm/drop_caches", "@/kernel/proc", "@/a.dat",
      "@/kernel/sys/kernel/uevent_seqnum"},
     "@/kernel/sys" + std::string(kKernelLine) +
         "@/kernel/sys/kernel/uevent_seqnum" + kKernelLine +
         "@/kernel/proc/sys/vm/drop_caches" + kKernelLine + "@/kernel/proc" +
         kKernelLine +
         "@/a.dat\n"
         "1 to be decoded, 4 not to be decoded.\n",
     true},
};

// A dry run over a tree with the system's /sys and /proc bound inside it
// lists only the tree's own files, and one line for each kernel mount or
// file on one named; nothing below the mounts is opened, as strace shows.
// Only dry runs: a real run must never be tried there.
TEST(BatchGround, TheKernelsFileSystemsAreLeftAloneUnopened) {
  if (!running_as_root()) GTEST_SKIP() << "a mount namespace needs root";
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  {
    const TempDir probe;
    fs::create_directories(probe / "sys");
    fs::create_directories(probe / "proc");
    const std::string failure = failure_of(
        "unshare --mount sh -c " +
        shell_word(bind_kernel_mounts(probe / "sys", probe / "proc")));
    if (!failure.empty())
      GTEST_SKIP() << "cannot bind /sys and /proc in a mount namespace of "
                      "its own here: "
                   << failure;
  }
  for (const KernelCase& c : kKernelCases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub");
    fs::create_directories(tree / "kernel/sys");
    fs::create_directories(tree / "kernel/proc");
    write_file(tree / "a.dat", "a");
    write_file(tree / "sub/b.dat", "b");
    const fs::path log = dir / "trace";
    RunOptions options;
    options.prefix = {
        "unshare", "--mount", "sh", "-c",
        bind_kernel_mounts(tree / "kernel/sys", tree / "kernel/proc") +
            " && exec \"$0\" \"$@\""};
    for (const std::string& word : strace_words(log))
      options.prefix.push_back(word);
    options.environment = strace_options({}).environment;
    options.timeout_seconds = 60;
    const RunResult result = run_batch(with_dir(c.args, tree), options);
    EXPECT_EQ(result.out, with_dir(c.out, tree));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    const std::vector<std::string> opens = opens_in(log);
    bool tree_opened = false;
    for (const std::string& open : opens) {
      if (open.find(tree.string()) != std::string::npos) tree_opened = true;
      // A name below a mount, or one relative to the mount's own folder
      // other than "." (the folder itself, opened again where openat2() is
      // missing, as under qemu).
      for (const char* below : {"/kernel/sys/", "/kernel/proc/",
                                "/kernel/sys>,", "/kernel/proc>,"}) {
        const std::size_t at = open.find(below);
        EXPECT_TRUE(at == std::string::npos ||
                    open.compare(at + std::strlen(below), 5, " \".\",") == 0)
            << open;
      }
    }
    EXPECT_EQ(tree_opened, c.tree_opened) << "the trace saw no open of it";
    EXPECT_EQ(read_file(tree / "a.dat"), "a");
    EXPECT_EQ(read_file(tree / "sub/b.dat"), "b");
  }
}

// Every name that reaches the root folder, by its identity, is refused as a
// usage error before anything is opened: the run opens nothing that a run
// that only prints the version does not. Dry runs, so that a fault here
// could not decode the system.
TEST(BatchGround, TheRootFolderIsRefusedUnlessAskedFor) {
  const TempDir dir;
  write_file(dir / "a.dat", "a");
  fs::create_directory_symlink("/", dir / "to root");
  const struct {
    std::vector<std::string> args;  // "@" for the scratch folder
    std::string shown;              // the name the message shows
    fs::path working_directory;
    bool list = false;  // the list of names is read, and only it
    // Natively only: qemu -L shows a name that starts with "/" inside the
    // target's folder (/usr/TRIPLET) where that holds it, "/" itself
    // included, but not one that reaches the real root another way.
    bool native = false;
  } cases[] = {
      {{"-n", "1", "/"}, "'/'", {}},
      {{"-n", "1", "//"}, "'//'", {}},
      {{"-n", "1", "/."}, "'/.'", {}},
      {{"-n", "1", "/usr/.."}, "'/usr/..'", {}, false, true},
      {{"-n", "1", "@/a.dat", "@/to root"}, "'@/to root'", {}, false, true},
      {{"-n", "1", "."}, "'.'", "/", false, true},
      {{"-n", "--files0-from=@/list", "1"}, "'/'", {}, true},
  };
  write_file(dir / "list", (dir / "a.dat").string() + '\0' + "/" + '\0');
  const bool traced = why_no_trace().empty();
  std::set<std::string> expected_opens;
  if (traced) {
    // What starting the program opens by itself: the dynamic loader's and
    // the emulator's files, whatever the build.
    RunOptions options;
    options.prefix = strace_words(dir / "version.trace");
    options.environment = strace_options({}).environment;
    const RunResult version = run_batch({"--version"}, options);
    EXPECT_EQ(version.exit_code, 0);
    for (const std::string& open : opens_in(dir / "version.trace"))
      expected_opens.insert(open.substr(open.find(' ') + 1));
  }
  for (const auto& c : cases) {
    if (c.native && !emulator_command().empty()) continue;
    SCOPED_TRACE(with_dir(c.args.back(), dir.path()));
    RunOptions options;
    options.working_directory = c.working_directory;
    if (traced) {
      options.prefix = strace_words(dir / "trace");
      options.environment = strace_options({}).environment;
    }
    const RunResult result = run_batch(with_dir(c.args, dir.path()), options);
    EXPECT_EQ(result.out, "dorv_dec_batch: " + with_dir(c.shown, dir.path()) +
                              " is the root folder, not decoded without "
                              "--no-preserve-root\n" +
                              kTry);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);
    if (traced) {
      // The process number starts each line.
      for (const std::string& open : opens_in(dir / "trace")) {
        const bool the_list =
            c.list &&
            open.find('"' + (dir / "list").string() + '"') != std::string::npos;
        EXPECT_TRUE(the_list ||
                    expected_opens.contains(open.substr(open.find(' ') + 1)))
            << open;
      }
    }
  }
  EXPECT_EQ(read_file(dir / "a.dat"), "a");
}

// A chroot with the batch's programs in /prog, files in /data, and no /proc:
// only the programs and what they (and the emulator that starts them, in a
// cross build) need to start, each library at its own path.
class Chroot {
 public:
  Chroot() {
    const fs::path built = batch_path().parent_path();
    for (const char* name : {"dorv_dec_batch", "dorv_dec", "decode_mode_1"}) {
      if (!fs::exists(built / name)) continue;
      put(built / name, "prog");
      programs_[name] = read_file(built / name);
    }
    const std::vector<std::string> emulator = emulator_command();
    if (!emulator.empty()) copy_with_libraries(emulator.front());
    copy_with_libraries(built / "dorv_dec_batch");
    fs::create_directories(root_ / "data/sub");
    write_file(root_ / "data/a.dat", every_byte_value(300, 1));
    write_file(root_ / "data/sub/b.dat", every_byte_value(300, 2));
  }

  const fs::path& path() const { return root_.path(); }

  // Runs dorv_dec_batch from /prog inside, with |args|.
  RunResult run(const std::vector<std::string>& args,
                bool by_descriptor = false) const {
    RunOptions options;
    options.root = root_.path();
    options.program = "/prog/dorv_dec_batch";
    options.by_descriptor = by_descriptor;
    if (by_descriptor) options.program = root_ / "prog/dorv_dec_batch";
    return run_batch(args, options);
  }

  // Whether every program in /prog is as built, and the data files each
  // decoded |times| times.
  void expect_files(int times) const {
    for (const auto& [name, bytes] : programs_)
      EXPECT_TRUE(read_file(root_ / "prog" / name) == bytes)
          << name << " changed";
    const std::uint8_t key = times % 2 == 0 ? 0 : kKey1;
    EXPECT_EQ(read_file(root_ / "data/a.dat"),
              xored(every_byte_value(300, 1), key));
    EXPECT_EQ(read_file(root_ / "data/sub/b.dat"),
              xored(every_byte_value(300, 2), key));
  }

 private:
  // Copies |file| to the folder |into| inside, keeping its mode.
  void put(const fs::path& file, const fs::path& into) {
    fs::create_directories(root_ / into);
    fs::copy_file(file, root_ / into / file.filename(),
                  fs::copy_options::overwrite_existing);
  }

  // Copies each library that |program| loads (as ldd lists them) to its
  // own path inside, links followed, and the emulator itself when it is
  // |program|.
  void copy_with_libraries(const fs::path& program) {
    if (program.is_absolute() &&
        !program.string().starts_with(batch_path().parent_path().string()))
      put(program, program.parent_path().relative_path());
    FILE* pipe =
        ::popen(("ldd " + shell_word(program) + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char chunk[512];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      listed.append(chunk, got);
    (void)::pclose(pipe);  // "not a dynamic executable" fails
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (!word.starts_with("/")) continue;
        put(word, fs::path(word).parent_path().relative_path());
        break;
      }
    }
  }

  TempDir root_;
  std::map<std::string, std::string> programs_;
};

// Without /proc the batch still knows its own folder, from the name it was
// started by, and leaves it alone however it is reached, the root folder
// named included; the other files are decoded.
TEST(BatchGround, WithoutProcTheProgramsOwnFolderIsStillLeftAlone) {
  if (!running_as_root()) GTEST_SKIP() << "a chroot needs root";
  if (kSanitized)
    GTEST_SKIP() << "a sanitized binary cannot run without /proc (its leak "
                    "check reads /proc/self/task)";
  const Chroot root;
  const RunResult named = root.run({"1", "/data", "/prog", "/prog/dorv_dec"});
  EXPECT_EQ(named.out, std::string("/prog") + kProgramLine +
                           "2 decoded, 0 not decoded.\n");
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(named.exit_code, 0);
  root.expect_files(1);
  // The root folder inside is the chroot's: refused, then asked for.
  const RunResult refused = root.run({"1", "/"});
  EXPECT_EQ(refused.out,
            "dorv_dec_batch: '/' is the root folder, not decoded without "
            "--no-preserve-root\n" +
                std::string(kTry));
  EXPECT_EQ(refused.exit_code, 2);
  root.expect_files(1);
  const RunResult whole =
      root.run({"--no-preserve-root", "-e", "dat", "1", "/"});
  EXPECT_EQ(whole.out, std::string("/prog") + kProgramLine +
                           "2 decoded, 0 not decoded.\n");
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(whole.exit_code, 0);
  root.expect_files(2);
}

// Started through a descriptor where there is no /proc, the batch has no
// name that leads to its folder (it is /dev/fd/N): it decodes nothing, says
// why, and exits 2.
TEST(BatchGround, WithoutProcAndNoNameForItsFolderNothingIsDecoded) {
  if (!running_as_root()) GTEST_SKIP() << "a chroot needs root";
  if (kSanitized)
    GTEST_SKIP() << "a sanitized binary cannot run without /proc (its leak "
                    "check reads /proc/self/task)";
  if (!emulator_command().empty())
    GTEST_SKIP() << "under qemu the program is started by the name the "
                    "emulator is given, which leads to its folder";
  const Chroot root;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"1", "/data"},
        std::vector<std::string>{"-n", "1", "/data", "/prog"}}) {
    SCOPED_TRACE(args.front());
    const RunResult result = root.run(args, true);
    EXPECT_EQ(result.out,
              "dorv_dec_batch: cannot tell which folder this program is in, "
              "whose files must be left alone; nothing decoded\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);
    root.expect_files(0);
  }
}

}  // namespace
