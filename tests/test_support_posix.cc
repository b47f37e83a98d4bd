// The tests' POSIX half: runs through fork and exec, signals as a shell
// leaves them, resource limits, and what the host lets a test do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "test_support.h"

TempDir::TempDir(const fs::path& parent) {
  std::string pattern = (parent / "dorv_dec_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
}

bool running_as_root() { return ::geteuid() == 0; }

int reported_exit(int status) { return status & 0xFF; }

namespace {

// In a forked child: sets |resource| to |value| bytes (none when negative),
// or ends the child.
void limit_or_exit(decltype(RLIMIT_AS) resource, std::int64_t value) {
  if (value < 0) return;
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &limit) != 0) ::_exit(126);
}

// In a forked child: sets |signal|'s action to |handler|, SIG_DFL or SIG_IGN,
// and unblocks every signal. On Linux through the system calls themselves:
// the C library refuses, or silently skips, the two signals it keeps for its
// threads (32 and 33), which a parent may have left ignored or blocked.
#if defined(__linux__) && defined(SYS_rt_sigaction)
// The kernel's struct sigaction on the targets built here: the handler
// first, then flags, restorer and mask, all left zero.
struct KernelAction {
  void (*handler)(int);
  unsigned long rest[4];
};

void set_action(int signal, void (*handler)(int)) {
  const KernelAction action{handler, {}};
  (void)::syscall(SYS_rt_sigaction, signal, &action, nullptr, _NSIG / 8);
}

void unblock_every_signal() {
  const unsigned long none[_NSIG / 8 / sizeof(unsigned long)] = {};
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, _NSIG / 8);
}
#else
void set_action(int signal, void (*handler)(int)) {
  (void)::signal(signal, handler);
}

void unblock_every_signal() {
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}
#endif

// Moves whatever |fd| has ready into |*sink|; returns false at end of file.
bool drain(int fd, std::string* sink) {
  char chunk[4096];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) sink->append(chunk, static_cast<std::size_t>(got));
  return got > 0 || (got < 0 && errno == EINTR);
}

// Removes from |*err| the line in which qemu reports an uncaught signal.
void drop_emulator_report(std::string* err) {
  const std::string report = "qemu: uncaught target signal ";
  for (std::size_t line = 0; line < err->size();) {
    const std::size_t end = err->find('\n', line);
    const std::size_t next = end == std::string::npos ? err->size() : end + 1;
    if (err->compare(line, report.size(), report) == 0) {
      err->erase(line, next - line);
      return;
    }
    line = next;
  }
}

// An emulator, or a tracer put before the tool, opens the program itself,
// as the user it runs as, so a build tree that user cannot enter (under
// root's home, say) would stop an unprivileged run before the tool starts.
// Such runs start a copy of the same bytes from a directory anyone may
// enter.
fs::path reachable_by_anyone(const fs::path& program) {
  static const TempDir shared;
  const fs::path copy = shared / program.filename();
  if (!fs::exists(copy)) {
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  }
  return copy;
}

}  // namespace

fs::path tool_path() { return DORV_DEC_EXE; }

std::string text_mode(const std::string& text) { return text; }

RunningTool start_tool(const std::vector<fs::path>& args,
                       const RunOptions& options) {
  std::vector<std::string> words = options.prefix;
  if (options.unprivileged && running_as_root()) {
    words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    words.insert(words.end(), options.prefix.begin(), options.prefix.end());
  }
  fs::path program = options.program.empty() ? tool_path() : options.program;
  if (options.unprivileged && running_as_root() &&
      (!emulator_command().empty() || !options.prefix.empty()))
    program = reachable_by_anyone(program);
  for (const std::string& w : emulator_command()) words.push_back(w);
  words.push_back(program.string());
  for (const fs::path& a : args) words.push_back(a.native());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string cwd = options.working_directory.string();
  std::vector<std::string> env = options.environment;
  const bool stdout_closed = options.stdout_closed;
  const bool stdout_full = options.stdout_full;
  const std::vector<int> ignored = options.ignored_signals;
  const std::string root = options.root.string();
  const bool by_descriptor = options.by_descriptor;

  // Pipes, not files, so that a file-size limit on the child cannot touch
  // what it prints.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    const int none = ::open("/dev/null", O_RDONLY);
    if (none < 0) ::_exit(126);
    ::dup2(none, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int gone[2];
    if (stdout_closed) {
      if (::pipe(gone) != 0) ::_exit(126);
      ::close(gone[0]);
      ::dup2(gone[1], 1);
    }
    if (stdout_full) {
      // Filled until a write would block; the read end stays open in the
      // child, so a write there waits for ever instead of failing.
      int full[2];
      if (::pipe(full) != 0) ::_exit(126);
      const int flags = ::fcntl(full[1], F_GETFL);
      if (::fcntl(full[1], F_SETFL, flags | O_NONBLOCK) != 0) ::_exit(126);
      // Large writes first, then single bytes: a pipe takes a write of up to
      // 4 KiB only whole.
      const char block[4096] = {};
      while (::write(full[1], block, sizeof block) > 0) {
      }
      while (::write(full[1], block, 1) > 0) {
      }
      if (::fcntl(full[1], F_SETFL, flags) != 0) ::_exit(126);
      ::dup2(full[1], 1);
    }
    const int first =
        by_descriptor ? ::open(argv[0], O_RDONLY | O_CLOEXEC) : -1;
    if (by_descriptor && first < 0) ::_exit(126);
    if (!root.empty() && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0))
      ::_exit(126);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (std::string& setting : env) ::putenv(setting.data());
    limit_or_exit(RLIMIT_AS, options.address_space_limit);
    limit_or_exit(RLIMIT_FSIZE, options.file_size_limit);
    if (options.descriptor_limit >= 0) {
      // Whatever else this process had open would take the numbers the
      // limit leaves.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != first) (void)::close(fd);
      }
      limit_or_exit(RLIMIT_NOFILE, options.descriptor_limit);
    }
    // A run ended by SIGQUIT must not leave a core file behind.
    limit_or_exit(RLIMIT_CORE, 0);
    // The tool must cope with the signals as an interactive shell leaves
    // them, whatever the test runner was started with (dpkg-buildpackage,
    // for one, leaves 32 and 33 ignored).
    unblock_every_signal();
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) set_action(signal, SIG_DFL);
    }
    for (const int signal : ignored) set_action(signal, SIG_IGN);
    if (by_descriptor) {
      ::fexecve(first, argv.data(), environ);
      ::_exit(127);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return RunningTool{child, out_pipe[0], err_pipe[0], options.timeout_seconds};
}

RunResult finish_tool(const RunningTool& tool) {
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(tool.timeout_seconds);
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? tool.out_fd : -1, POLLIN, 0},
                     {err_open ? tool.err_fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 50);
    if (ready > 0) {
      if (fds[0].revents != 0) out_open = drain(tool.out_fd, &result.out);
      if (fds[1].revents != 0) err_open = drain(tool.err_fd, &result.err);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(tool.pid, SIGKILL);
      break;
    }
  }
  ::close(tool.out_fd);
  ::close(tool.err_fd);
  int status = 0;
  while (::waitpid(tool.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = 128 + result.signal;
    // qemu's user-mode emulator reports a program that a signal with a core
    // dump ended on its own standard error; that line is the emulator's.
    if (!emulator_command().empty()) drop_emulator_report(&result.err);
  }
  return result;
}

bool lock_waiter_on(std::uint64_t inode) {
  std::ifstream locks("/proc/locks");
  // Built in steps: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // ":" + std::to_string(...).
  std::string tail = ":";
  tail += std::to_string(inode);
  tail += ' ';
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos &&
        line.find(tail) != std::string::npos)
      return true;
  }
  return false;
}

bool has_open(int pid, const fs::path& file) {
  std::error_code error;
  const fs::path wanted = fs::canonical(file, error);
  for (const fs::directory_entry& task : fs::directory_iterator(
           fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::error_code gone;
    for (const fs::directory_entry& fd :
         fs::directory_iterator(task.path() / "fd", gone)) {
      if (fs::read_symlink(fd.path(), gone) == wanted) return true;
    }
  }
  return false;
}

std::string text_so_far(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

RunOptions strace_options(const std::vector<std::string>& arguments) {
  RunOptions options;
#ifdef DORV_DEC_STRACE
  options.prefix = {DORV_DEC_STRACE, "-f", "-qq"};
#else
  options.prefix = {"strace", "-f", "-qq"};  // not found: the tests skip
#endif
  options.prefix.insert(options.prefix.end(), arguments.begin(),
                        arguments.end());
  // A sanitized build's leak check cannot run under a tracer; it would
  // fail every run that exits normally.
  options.environment = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  return options;
}

RunOptions strace_signal_options(const fs::path& file, const std::string& call,
                                 int signal, int when) {
  // -o /dev/null keeps strace's own report off the tool's standard error;
  // -P counts only the calls on the file, not the dynamic loader's.
  const std::string inject = "inject=" + call +
                             ":signal=" + std::to_string(signal) +
                             ":when=" + std::to_string(when);
  return strace_options({"-o", "/dev/null", "-P", file.string(), "-e",
                         "trace=" + call, "-e", inject});
}

namespace {

// Runs |command| through the shell; returns what it printed on standard
// output and error when it fails, "" when it exits 0.
std::string failure_of(const std::string& command) {
  FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot start a shell";
  std::string out;
  char chunk[512];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    out.append(chunk, got);
  const int status = ::pclose(pipe);
  if (status == 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "\"" + command + "\" failed" : out;
}

}  // namespace

std::string why_no_other_user() {
  if (!running_as_root()) return "";
  static const std::string why = [] {
    const std::string failure =
        failure_of("setpriv --reuid=65534 --regid=65534 --clear-groups true");
    return failure.empty()
               ? failure
               : "running as root, but setpriv cannot switch to "
                 "uid 65534 (a user namespace that maps one user?): " +
                     failure;
  }();
  return why;
}

std::string why_no_trace() {
#ifdef DORV_DEC_STRACE
  static const std::string why = [] {
    const std::string failure =
        failure_of("'" DORV_DEC_STRACE "' -f -qq -o /dev/null true");
    return failure.empty() ? failure : "strace cannot trace here: " + failure;
  }();
  return why;
#else
  return "strace was not found when this build was configured (Debian: "
         "strace)";
#endif
}

std::string why_no_loop_mount() {
  if (!running_as_root()) return "mounting needs root";
  static const std::string why = [] {
    const TempDir dir;
    const std::string point = dir.path().string();
    const std::string failure = failure_of(
        "command -v mkfs.btrfs >/dev/null || { echo mkfs.btrfs is not "
        "installed, Debian: btrfs-progs; exit 1; } && losetup -f >/dev/null "
        "&& mount -t tmpfs -o size=1m tmpfs '" +
        point + "' && umount '" + point + "'");
    return failure.empty() ? failure
                           : "cannot mount a file system here: " + failure;
  }();
  return why;
}

std::string why_no_private_mounts() {
  if (!running_as_root()) return "mounting needs root";
  static const std::string why = [] {
    const TempDir dir;
    const std::string point = dir.path().string();
    const std::string failure = failure_of(
        "unshare -m sh -c 'mount --make-rprivate / && mount -t cgroup2 "
        "cgroup2 \"$0\" && mount -t tmpfs tmpfs \"$0\"' '" +
        point + "'");
    return failure.empty()
               ? failure
               : "cannot mount in a private mount namespace here: " + failure;
  }();
  return why;
}

namespace {

// Writes |text| to the cgroup file |path|; returns whether it took.
bool write_cgroup_file(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

MemoryCgroup::MemoryCgroup() {
  // "N:memory:PATH" for version 1's memory controller, "0::PATH" for
  // version 2, each at its usual mount point.
  static int made = 0;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool version1 = controllers == "memory";
    if (!version1 && !line.starts_with("0::")) continue;
    const fs::path base = version1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup";
    const fs::path group = base /
                           fs::path(line.substr(second + 1)).relative_path() /
                           ("dorv_dec_test_" + std::to_string(::getpid()) +
                            "_" + std::to_string(made++));
    std::error_code error;
    if (!fs::create_directory(group, error)) continue;
    if (fs::exists(group /
                   (version1 ? "memory.limit_in_bytes" : "memory.max"))) {
      path_ = group;
      version1_ = version1;
      return;
    }
    (void)::rmdir(group.c_str());
  }
  why_not_ =
      "no memory cgroup can be made here (root and a writable cgroup file "
      "system with the memory controller are needed)";
}

MemoryCgroup::MemoryCgroup(const MemoryCgroup& parent,
                           const std::string& name) {
  if (parent.path_.empty()) {
    why_not_ = parent.why_not_;
    return;
  }
  // Version 2 gives a group's children the controllers that the group
  // passes on, and none by default.
  if (!parent.version1_ &&
      !write_cgroup_file(parent.path_ / "cgroup.subtree_control", "+memory")) {
    why_not_ = "the memory controller cannot be passed on below " +
               parent.path_.string();
    return;
  }
  const fs::path group = parent.path_ / name;
  std::error_code error;
  if (!fs::create_directory(group, error)) {
    why_not_ =
        "cannot make the cgroup " + group.string() + ": " + error.message();
    return;
  }
  path_ = group;
  version1_ = parent.version1_;
}

MemoryCgroup::~MemoryCgroup() {
  if (!path_.empty()) (void)::rmdir(path_.c_str());
}

bool MemoryCgroup::limit_to(std::int64_t bytes) const {
  return !path_.empty() &&
         write_cgroup_file(
             path_ / (version1_ ? "memory.limit_in_bytes" : "memory.max"),
             std::to_string(bytes));
}

RunOptions MemoryCgroup::inside(RunOptions options) const {
  options.prefix.insert(options.prefix.begin(),
                        {"sh", "-c",
                         "echo $$ >\"$DORV_DEC_TEST_CGROUP/cgroup.procs\" && "
                         "exec \"$0\" \"$@\""});
  options.environment.push_back("DORV_DEC_TEST_CGROUP=" + path_.string());
  return options;
}
