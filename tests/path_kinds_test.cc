// The real binary on every kind of path a user may hand it: each must give
// its exact message and status and leave the file system as it must be.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1

struct Scene {
  TempDir dir;
  std::string original = every_byte_value(9000, 5);
  fs::path file = dir / "data.bin";
  int socket_fd = -1;
  ~Scene() {
    if (socket_fd >= 0) ::close(socket_fd);
  }
};

struct stat stat_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info;
}

struct PathCase {
  const char* kind;
  // Makes the scene; returns the argument to pass and may set the options.
  std::function<std::string(Scene&, RunOptions&)> setup;
  const char* message;
  int status;
  // Checks the file system afterwards.
  std::function<void(Scene&)> check;
};

void expect_original(Scene& s) { EXPECT_TRUE(read_file(s.file) == s.original); }
void expect_decoded(Scene& s) {
  EXPECT_TRUE(read_file(s.file) == xored(s.original, kKey));
}

std::string make_file(Scene& s, const fs::path& p) {
  write_file(p, s.original);
  s.file = p;
  return p.string();
}

// A file with |mode| that the run reaches as the unprivileged user.
std::string make_unprivileged_file(Scene& s, RunOptions& o, mode_t mode) {
  make_file(s, s.file);
  EXPECT_EQ(::chmod(s.file.c_str(), mode), 0);
  o.unprivileged = true;
  return s.file.string();
}

constexpr std::uintmax_t kHugeLength = std::uintmax_t{1} << 31;

// A sparse file of 2 GiB, its first bytes the scene's content.
std::string make_huge_file(Scene& s) {
  make_file(s, s.file);
  fs::resize_file(s.file, kHugeLength);
  return s.file.string();
}

void expect_huge_file(Scene& s) {
  EXPECT_EQ(fs::file_size(s.file), kHugeLength);
  std::ifstream in(s.file, std::ios::binary);
  std::string head(s.original.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_TRUE(head == s.original);
}

const PathCase kCases[] = {
    {"missing file",
     [](Scene& s, RunOptions&) { return (s.dir / "missing").string(); },
     kOpenError, -1,
     [](Scene& s) { EXPECT_FALSE(fs::exists(s.dir / "missing")); }},
    {"empty path", [](Scene&, RunOptions&) { return std::string(); },
     kOpenError, -1, [](Scene&) {}},
    {"name longer than the system allows",
     [](Scene& s, RunOptions&) {
       return (s.dir / std::string(300, 'n')).string();
     },
     kOpenError, -1, [](Scene&) {}},
    {"path longer than the system allows",
     [](Scene& s, RunOptions&) {
       std::string p = s.dir.path().string();
       while (p.size() < 5000) p += "/x";
       return p;
     },
     kOpenError, -1, [](Scene&) {}},
    {"directory",
     [](Scene& s, RunOptions&) {
       fs::create_directory(s.dir / "sub");
       return (s.dir / "sub").string();
     },
     kOpenError, -1,
     [](Scene& s) { EXPECT_TRUE(fs::is_directory(s.dir / "sub")); }},
    {"FIFO (must not wait for a writer)",
     [](Scene& s, RunOptions& o) {
       EXPECT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0666), 0);
       o.timeout_seconds = 10;
       return (s.dir / "fifo").string();
     },
     kOpenError, -1,
     [](Scene& s) { EXPECT_TRUE(fs::is_fifo(s.dir / "fifo")); }},
    {"socket",
     [](Scene& s, RunOptions&) {
       const fs::path p = s.dir / "socket";
       s.socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       p.string().copy(address.sun_path, sizeof address.sun_path - 1);
       EXPECT_EQ(::bind(s.socket_fd, reinterpret_cast<sockaddr*>(&address),
                        sizeof address),
                 0);
       return p.string();
     },
     kOpenError, -1,
     [](Scene& s) { EXPECT_TRUE(fs::is_socket(s.dir / "socket")); }},
    {"character device",
     [](Scene&, RunOptions&) { return std::string("/dev/zero"); }, kOpenError,
     -1, [](Scene&) {}},
    {"dangling symbolic link",
     [](Scene& s, RunOptions&) {
       fs::create_symlink(s.dir / "nowhere", s.dir / "dangling");
       return (s.dir / "dangling").string();
     },
     kOpenError, -1,
     [](Scene& s) {
       EXPECT_TRUE(fs::is_symlink(s.dir / "dangling"));
       EXPECT_FALSE(fs::exists(s.dir / "nowhere"));
     }},
    {"symbolic link to a file",
     [](Scene& s, RunOptions&) {
       make_file(s, s.dir / "target.bin");
       fs::create_symlink(s.file, s.dir / "link");
       return (s.dir / "link").string();
     },
     "", 0,
     [](Scene& s) {
       expect_decoded(s);
       EXPECT_TRUE(fs::is_symlink(s.dir / "link"));
     }},
    {"hard-linked file",
     [](Scene& s, RunOptions&) {
       make_file(s, s.dir / "one.bin");
       fs::create_hard_link(s.file, s.dir / "two.bin");
       return s.file.string();
     },
     "", 0,
     [](Scene& s) {
       expect_decoded(s);
       EXPECT_TRUE(read_file(s.dir / "two.bin") == xored(s.original, kKey));
       EXPECT_EQ(stat_of(s.file).st_ino, stat_of(s.dir / "two.bin").st_ino);
       EXPECT_EQ(stat_of(s.file).st_nlink, 2U);
     }},
    {"owner and mode bits",
     [](Scene& s, RunOptions&) {
       make_file(s, s.file);
       if (running_as_root()) {
         EXPECT_EQ(::chown(s.file.c_str(), 4321, 4322), 0);
       }
       EXPECT_EQ(::chmod(s.file.c_str(), 0604), 0);
       return s.file.string();
     },
     "", 0,
     [](Scene& s) {
       expect_decoded(s);
       const struct stat info = stat_of(s.file);
       EXPECT_EQ(info.st_mode & 07777, 0604U);
       if (running_as_root()) {
         EXPECT_EQ(info.st_uid, 4321U);
         EXPECT_EQ(info.st_gid, 4322U);
       }
     }},
    {"writable file in a read-only directory, unprivileged",
     [](Scene& s, RunOptions& o) {
       const fs::path sub = s.dir / "locked";
       fs::create_directory(sub);
       make_file(s, sub / "data.bin");
       EXPECT_EQ(::chmod(s.file.c_str(), 0666), 0);
       EXPECT_EQ(::chmod(sub.c_str(), 0555), 0);
       o.unprivileged = true;
       return s.file.string();
     },
     "", 0, expect_decoded},
    {"read-only file, unprivileged",
     [](Scene& s, RunOptions& o) { return make_unprivileged_file(s, o, 0444); },
     kWriteOpenError, -2, expect_original},
    {"unreadable file, unprivileged",
     [](Scene& s, RunOptions& o) { return make_unprivileged_file(s, o, 0222); },
     kOpenError, -1,
     [](Scene& s) {
       EXPECT_EQ(::chmod(s.file.c_str(), 0644), 0);
       expect_original(s);
     }},
    {"file with no permission bits, unprivileged",
     [](Scene& s, RunOptions& o) { return make_unprivileged_file(s, o, 0); },
     kOpenError, -1,
     [](Scene& s) {
       EXPECT_EQ(::chmod(s.file.c_str(), 0644), 0);
       expect_original(s);
     }},
    {"empty file",
     [](Scene& s, RunOptions&) {
       s.original.clear();
       return make_file(s, s.file);
     },
     "", 0, [](Scene& s) { EXPECT_EQ(read_file(s.file), ""); }},
    // Sparse, so that they cost no space; refused before any memory is asked
    // for, whether or not they could be written.
    {"file too large", [](Scene& s, RunOptions&) { return make_huge_file(s); },
     kTooLarge, -1, expect_huge_file},
    {"read-only file too large, unprivileged",
     [](Scene& s, RunOptions& o) {
       make_huge_file(s);
       EXPECT_EQ(::chmod(s.file.c_str(), 0444), 0);
       o.unprivileged = true;
       return s.file.string();
     },
     kTooLarge, -1, expect_huge_file},
    {"file in a directory the user cannot enter, unprivileged",
     [](Scene& s, RunOptions& o) {
       const fs::path sub = s.dir / "closed";
       fs::create_directory(sub);
       make_file(s, sub / "data.bin");
       // No permission for anyone: its owner cannot enter it either, and
       // the run is the owner's when the tests do not run as root.
       EXPECT_EQ(::chmod(sub.c_str(), 0), 0);
       o.unprivileged = true;
       return s.file.string();
     },
     kOpenError, -1,
     [](Scene& s) {
       EXPECT_EQ(::chmod(s.file.parent_path().c_str(), 0700), 0);
       expect_original(s);
     }},
    {"name with spaces",
     [](Scene& s, RunOptions&) {
       return make_file(s, s.dir / "my data file .bin");
     },
     "", 0, expect_decoded},
    {"name with a leading dash",
     [](Scene& s, RunOptions& o) {
       make_file(s, s.dir / "-data.bin");
       o.working_directory = s.dir.path();
       return std::string("-data.bin");
     },
     "", 0, expect_decoded},
    {"name with non-ASCII characters",
     [](Scene& s, RunOptions&) {
       return make_file(s, s.dir /
                               "donn\xC3\xA9"
                               "es-\xE6\x97\xA5\xE6\x9C\xAC.bin");
     },
     "", 0, expect_decoded},
    {"file last changed after 2038, past a 32-bit time",
     [](Scene& s, RunOptions&) {
       make_file(s, s.file);
       // 2040-01-01 00:00:00 UTC, where a 32-bit time_t has wrapped.
       const timespec times[2] = {{2208988800, 0}, {2208988800, 0}};
       EXPECT_EQ(::utimensat(AT_FDCWD, s.file.c_str(), times, 0), 0);
       EXPECT_EQ(stat_of(s.file).st_mtime, 2208988800);
       return s.file.string();
     },
     "", 0, expect_decoded},
};

// Runs the tool on case |c|'s path, started under |prefix| if there is one,
// and checks the outcome. With a prefix, a case that runs as another user is
// left out: the prefix would run as that user too.
void expect_outcome(const PathCase& c,
                    const std::vector<std::string>& prefix = {}) {
  SCOPED_TRACE(c.kind);
  Scene scene;
  RunOptions options;
  const std::string argument = c.setup(scene, options);
  if (!prefix.empty() && options.unprivileged) return;
  if (!prefix.empty()) options.prefix = prefix;
  const RunResult result = run_tool({argument, "1"}, options);
  expect_run(result, c.message, c.status);
  c.check(scene);
}

TEST(PathKinds, EachKindGetsItsOutcomeAndNothingElseChanges) {
  // Some cases need a user other than the owner of the files.
  if (const std::string why = why_no_other_user(); !why.empty())
    GTEST_SKIP() << why;
  for (const PathCase& c : kCases) expect_outcome(c);
}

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

// Makes a character device node at |p| that only this test opens, so that
// inotify sees only the tool's opens: a copy of /dev/null's. Returns false
// where devices cannot be made (no CAP_MKNOD, a file system mounted nodev).
bool make_private_device(const fs::path& p) {
  if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A node at |p| that the tool must never open: a device of the test's own,
// watched by |watch| (an inotify descriptor) for opens; returns whether it
// is watched. Where no device can be made, a link to /dev/null, whose opens
// by every other program inotify would see too, unwatched.
bool make_watched_device(const fs::path& p, int watch) {
  if (!make_private_device(p)) {
    std::error_code none;
    fs::remove(p, none);
    fs::create_symlink("/dev/null", p);
    return false;
  }
  EXPECT_GE(::inotify_add_watch(watch, p.c_str(), IN_OPEN), 0);
  return true;
}

// Whether the inotify descriptor |watch| has seen an open since it was last
// asked.
bool opened_since(int watch) {
  char events[4096];
  return ::read(watch, events, sizeof events) > 0;
}

// The command that starts the tool in a mount namespace of its own, with
// |mount| (the shell's commands) putting something over /proc there; /proc
// alone is made private first, so that nothing mounted over it reaches any
// other namespace. The namespace keeps its mounts' propagation as it is,
// since inside a chroot its root is no mount whose propagation could be
// changed. With |other_user| the tool runs as uid 65534, after the mounts,
// which need root.
std::vector<std::string> with_proc_replaced(const std::string& mount,
                                            bool other_user = false) {
  std::vector<std::string> words = {
      "unshare",
      "--mount",
      "--propagation",
      "unchanged",
      "sh",
      "-c",
      "mount --make-private /proc && " + mount + " && exec \"$0\" \"$@\""};
  if (other_user) {
    for (const char* w :
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
      words.emplace_back(w);
  }
  return words;
}

// No /proc at all: an empty file system over it.
const char kNoProc[] = "mount -t tmpfs none /proc";

// What another program puts over the name while the tool runs: the tool
// has looked at the name and seen a regular file, and the name then leads to
// a FIFO or a device. The run must not wait for a FIFO's writer, and with
// the kernel's /proc neither may be opened at all: opening a device can have
// effects of its own (a tape rewinds).
struct SwapOutcome {
  int when;             // the look at the file after which the name changes
  const char* message;  // nullptr: no such case
  int status;
};

struct SwapCase {
  const char* kind;
  bool fifo;       // a FIFO; otherwise a character device
  bool read_only;  // the file is read-only to the run, which then reads it
  // With /proc the file is opened through its O_PATH descriptor after one
  // look at it, and the run goes on with the file it looked at; refused for
  // update, it is opened for reading after a second look.
  SwapOutcome with_proc;
  // Without, each open is by name after a look at the name, and the name is
  // changed between that look and the open: the FIFO is then opened,
  // without waiting for a writer, and refused. A device would be opened
  // there too, which only the way through /proc prevents, so devices have
  // no case without it. Here |when| counts the looks by name alone: whether
  // strace also sees the looks through a descriptor depends on where it
  // runs (from a chroot it cannot tell which file a descriptor of another
  // mount namespace is), so the count it is given is found by a first run.
  SwapOutcome without_proc;
};

const SwapCase kSwapCases[] = {
    {"FIFO, file opened for update",
     true,
     false,
     {1, kFileChanged, -2},
     {1, kOpenError, -1}},
    {"device, file opened for update", false, false, {1, kFileChanged, -2}, {}},
    // For reading, the FIFO's open would wait for a writer.
    {"FIFO, read-only file, unprivileged",
     true,
     true,
     {2, kWriteOpenError, -2},
     {2, kOpenError, -1}},
    {"device, read-only file, unprivileged",
     false,
     true,
     {2, kWriteOpenError, -2},
     {}},
};

// Options that hold the tool for a second after its |when|-th look at
// |file| (a stat of any kind, by name or through a descriptor), with
// strace's report of its calls on the file in |log|.
RunOptions held_after_a_look(const fs::path& file, int when,
                             const fs::path& log) {
  RunOptions options = strace_signal_options(file, "%%stat", SIGTERM, when);
  options.prefix.at(4) = log.string();
  options.prefix.back() =
      "inject=%%stat:delay_exit=1000000:when=" + std::to_string(when);
  options.timeout_seconds = 10;  // a run that waits for a writer fails
  return options;
}

// A count of looks that no run reaches.
constexpr int kNeverHeld = 65535;  // the most that strace takes

// The options of swap case |c|'s run on scene |s|, held after its
// |when|-th look at the file as strace counts them.
RunOptions swap_options(const SwapCase& c, bool without_proc, Scene& s,
                        int when) {
  RunOptions options = held_after_a_look(s.file, when, s.dir / "strace.log");
  write_file(s.dir / "strace.log", "");
  EXPECT_EQ(::chmod((s.dir / "strace.log").c_str(), 0666), 0);
  if (c.read_only) {
    EXPECT_EQ(::chmod(s.file.c_str(), 0444), 0);
  }
  if (without_proc) {
    const std::vector<std::string> more =
        with_proc_replaced(kNoProc, c.read_only);
    options.prefix.insert(options.prefix.end(), more.begin(), more.end());
    if (c.read_only) {
      // A copy that the other user may start, wherever the build tree is.
      options.program = s.dir / "dorv_dec";
      fs::copy_file(tool_path(), options.program);
      fs::permissions(options.program,
                      fs::perms::owner_all | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
    }
  } else {
    options.unprivileged = c.read_only;
  }
  return options;
}

// Returns how many of the stat calls in strace's |log| come up to and
// including the |look|-th look at the file by its name; 0 when there are
// fewer.
int strace_count_at_look(const std::string& log, int look) {
  int calls = 0;
  int by_name = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    // After the process's number, a call's line starts with its name; a
    // signal's ("---"), an exit's ("+++") and a call resumed ("<...") are
    // no new calls.
    const std::size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos || line.compare(call, 3, "---") == 0 ||
        line.compare(call, 3, "+++") == 0 || line.compare(call, 4, "<...") == 0)
      continue;
    ++calls;
    if (line.find("(AT_FDCWD, \"") != std::string::npos && ++by_name == look)
      return calls;
  }
  return 0;
}

// Runs swap case |c| with the kernel's /proc, or without any.
void expect_swap_outcome(const SwapCase& c, bool without_proc) {
  const SwapOutcome& expected = without_proc ? c.without_proc : c.with_proc;
  if (expected.message == nullptr) return;
  SCOPED_TRACE(c.kind);
  Scene s;
  write_file(s.file, s.original);
  // The file itself stays reachable after the name is taken from it.
  fs::create_hard_link(s.file, s.dir / "kept.bin");
  const fs::path other = s.dir / "other";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  bool watched = true;
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(other.c_str(), 0666), 0);
    ASSERT_GE(::inotify_add_watch(watch, other.c_str(), IN_OPEN), 0);
  } else {
    watched = make_watched_device(other, watch);
  }
  int when = expected.when;
  if (without_proc) {
    // A first run, held nowhere, on a scene of its own: where the |when|-th
    // look by name falls among the calls strace counts.
    Scene probe;
    write_file(probe.file, probe.original);
    (void)run_tool({probe.file, "1"},
                   swap_options(c, without_proc, probe, kNeverHeld));
    when = strace_count_at_look(read_file(probe.dir / "strace.log"),
                                expected.when);
    ASSERT_GT(when, 0) << "strace saw no look by name at the file";
  }
  const RunOptions options = swap_options(c, without_proc, s, when);

  const RunningTool tool = start_tool({s.file, "1"}, options);
  // strace reports a held call as it begins to hold it.
  bool held = false;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!held && std::chrono::steady_clock::now() < give_up) {
    held = text_so_far(s.dir / "strace.log").find("(DELAYED)") !=
           std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(held) << "the tool never looked at the file";
  fs::rename(other, s.file);
  const RunResult result = finish_tool(tool);
  if (c.fifo) {
    // A run that waits on the FIFO for a writer outlives its tracer,
    // which the timeout ended: a writer lets it go.
    const int writer =
        ::open(s.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }

  EXPECT_FALSE(result.timed_out) << "the run waited on the FIFO";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBannerLine + std::string(expected.message));
  EXPECT_EQ(result.exit_code, reported_exit(expected.status));
  EXPECT_TRUE(read_file(s.dir / "kept.bin") == s.original);
  if (watched && without_proc) {
    // Opened by name after the swap: the name changed between the look
    // and the open, as the case means.
    EXPECT_TRUE(opened_since(watch)) << "the tool never opened the FIFO";
  } else if (watched) {
    EXPECT_FALSE(opened_since(watch))
        << "the tool opened the " << (c.fifo ? "FIFO" : "device");
  }
  ::close(watch);
}

// Where /proc is not mounted (a chroot, some containers) the tool opens the
// file by its name: every kind still gets its outcome. Where something else
// sits there, a fake whose self/fd/N are links to a device, the tool must
// tell that it is no kernel's /proc and go by name too, never opening the
// device. Run as root in a mount namespace of its own; the cases that run
// as another user are left out, since that user could not make one.
// Without /proc, a FIFO put over the name between the look and the open is
// opened by name, and must not make the run wait.
TEST(PathKinds, EachKindGetsItsOutcomeWithoutProc) {
  if (!running_as_root()) GTEST_SKIP() << "a mount namespace needs root";
  // Some cases give their files to other users, which a user namespace
  // that maps one user cannot.
  if (const std::string why = why_no_other_user(); !why.empty())
    GTEST_SKIP() << why;
  if (kSanitized)
    GTEST_SKIP() << "a sanitized binary cannot run without /proc (its "
                    "leak check reads /proc/self/task)";
  {
    // The tool with no arguments prints its usage, wherever it can start.
    RunOptions probe;
    probe.prefix = with_proc_replaced(kNoProc);
    const RunResult result = run_tool({}, probe);
    if (result.out.rfind(kBannerLine, 0) != 0)
      GTEST_SKIP() << "cannot run the tool with /proc taken away in a mount "
                      "namespace: "
                   << result.err;
  }
  const TempDir fake;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const bool watched = make_watched_device(fake / "device", watch);
  // More descriptors than the tool ever has open.
  fs::create_directories(fake / "proc/self/fd");
  for (int fd = 0; fd < 64; ++fd)
    fs::create_symlink(fake / "device",
                       fake / "proc/self/fd" / std::to_string(fd));
  const struct {
    const char* kind;
    std::string mount;
  } replacements[] = {
      {"no /proc", kNoProc},
      {"a fake /proc of links to a device",
       "mount --bind '" + (fake / "proc").string() + "' /proc"},
  };
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.kind);
    for (const PathCase& c : kCases) {
      expect_outcome(c, with_proc_replaced(r.mount));
      if (watched) {
        EXPECT_FALSE(opened_since(watch))
            << c.kind << ": the tool opened the device";
      }
    }
  }
  ::close(watch);

  if (const std::string why = why_no_trace(); !why.empty())
    GTEST_SKIP() << "no swap of the name during a run without /proc: " << why;
  for (const SwapCase& c : kSwapCases) expect_swap_outcome(c, true);
}

TEST(PathKinds, AFifoOrDevicePutOverTheNameIsNeitherWaitedForNorOpened) {
  if (const std::string why = why_no_trace(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = why_no_other_user(); !why.empty())
    GTEST_SKIP() << why;
  for (const SwapCase& c : kSwapCases) expect_swap_outcome(c, false);
}

}  // namespace
