// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, the tool's messages, and running the real dorv_dec binary as a
// user would. test_support.cc holds what every platform shares, and
// test_support_posix.cc and test_support_win32.cc each platform's half.
#ifndef DORV_DEC_TEST_SUPPORT_H_
#define DORV_DEC_TEST_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away. Any user may enter it, so that
// runs as an unprivileged user can reach the files inside.
class TempDir {
 public:
  TempDir() : TempDir(fs::temp_directory_path()) {}
  // The same under |parent|, for a test that needs a particular file system.
  explicit TempDir(const fs::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes);
// Returns the whole content of the regular file at |path|; throws when it
// cannot be opened or read to its end.
std::string read_file(const fs::path& path);

// |length| bytes that cycle through all 256 values, starting at |first|.
std::string every_byte_value(std::size_t length, unsigned first = 0);

// |bytes| with each byte XORed with |key|, computed independently of the
// code under test.
std::string xored(const std::string& bytes, std::uint8_t key);

struct RunOptions {
  bool unprivileged = false;          // run as uid/gid 65534 when we are root
  std::int64_t file_size_limit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
  std::int64_t address_space_limit = -1;  // RLIMIT_AS in bytes, -1 for none
  // POSIX: RLIMIT_NOFILE, -1 for none; with a limit, the child starts with
  // standard input, output and error alone open, as a shell leaves them.
  std::int64_t descriptor_limit = -1;
  fs::path working_directory;            // empty: the test's own
  fs::path program;                      // empty: the built dorv_dec
  std::vector<std::string> environment;  // NAME=VALUE added for the child
  std::vector<std::string> prefix;       // a command the tool is started under
  bool stdout_closed = false;  // POSIX: standard output a pipe nobody reads
  bool stdout_full = false;    // POSIX: a pipe already full, read by nobody
  std::vector<int> ignored_signals;  // POSIX: ignored, as nohup leaves SIGHUP
  // POSIX, as root: the child changes its root folder to this one (chroot)
  // before it starts the first word, and the program, the words after it
  // and |working_directory| are names inside it; empty for none.
  fs::path root;
  // POSIX: the first word (the program, or the emulator or prefix before it)
  // is opened by its name before any chroot and started through that
  // descriptor (fexecve), as some launchers do: the name the kernel then
  // gives it as its own (AT_EXECFN) is /dev/fd/N.
  bool by_descriptor = false;
  int timeout_seconds = 20;
};

struct RunResult {
  int exit_code = -1000;  // as the platform reports it to a parent
  int signal = 0;         // POSIX: the signal that ended it, if one did
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Checks what every finished run must show, and its outcome: that it ended
// by itself, printed nothing on standard error, printed the banner and then
// |message| on standard output (with the platform's line ends), and exited
// with what a parent sees for |status|.
void expect_run(const RunResult& result, const std::string& message,
                int status);

// Runs the built dorv_dec with |args| (not counting the program name) in the
// current directory, its standard output and error captured separately.
// Arguments are paths so that on Windows they travel as wide strings.
RunResult run_tool(const std::vector<fs::path>& args,
                   const RunOptions& options = {});

#ifndef _WIN32
// A run started by start_tool() and not yet finished.
struct RunningTool {
  int pid;
  int out_fd;
  int err_fd;
  int timeout_seconds;
};

// run_tool() in two halves, for a test that acts while the tool runs.
// Output is read only in finish_tool(); the tool's few lines fit the pipes.
RunningTool start_tool(const std::vector<fs::path>& args,
                       const RunOptions& options = {});
RunResult finish_tool(const RunningTool& tool);

// Returns whether a process is waiting in /proc/locks for a lock on the
// file with inode |inode|.
bool lock_waiter_on(std::uint64_t inode);

// Returns what the file at |path| holds now, while another process (strace,
// say) may still be writing it: read_file() refuses a file that changes as
// it is read. Empty when it cannot be opened. POSIX.
std::string text_so_far(const fs::path& path);

// Whether a thread of process |pid| has |file| open, in any thread's table
// of descriptors (a batch's threads each keep one of their own). POSIX,
// through /proc.
bool has_open(int pid, const fs::path& file);

// Options that start the tool under strace (Debian: strace) so that it
// receives |signal| as it enters its |when|-th |call| system call on |file|,
// which then goes ahead as usual.
RunOptions strace_signal_options(const fs::path& file, const std::string& call,
                                 int signal, int when);

// Options that start the tool under strace (Debian: strace), following its
// children, with |arguments| for strace before the program.
RunOptions strace_options(const std::vector<std::string>& arguments);

// What a test needs of the host, each asked of the host itself by trying it.
// Each returns why the host cannot do it, for GTEST_SKIP(), or "" when it
// can.
//
// Running a subject as another user whose permission bits apply: as root,
// setpriv must switch to uid 65534, which a user namespace that maps only
// one user (unshare -r, a rootless container) refuses. Any other user is
// unprivileged already.
std::string why_no_other_user();
// Tracing the tool with strace_signal_options(): strace must have been found
// when this build was configured, and the host must let it trace (ptrace
// may be refused, or the tests already traced).
std::string why_no_trace();
// Making a btrfs image and mounting it through a loop device, and mounting a
// tmpfs: root with the right to mount (CAP_SYS_ADMIN), a free loop device,
// and mkfs.btrfs (Debian: btrfs-progs).
std::string why_no_loop_mount();
// Mounting in a private mount namespace (unshare -m, util-linux): root with
// the right to make one and to mount a cgroup2 and a tmpfs file system in it.
std::string why_no_private_mounts();

// A memory cgroup made for a test, taken away when the object goes away,
// by which time no process may be left in it: version 1's memory
// controller, or version 2's where the group above passes the controller
// on. Linux.
class MemoryCgroup {
 public:
  // A group below this process's own. path() is empty when none can be made
  // here (root and a writable cgroup file system with the memory controller
  // are needed), and why_not() says so.
  MemoryCgroup();
  // A group inside |parent|, which must outlive it; none where |parent| is
  // none or the group cannot be made.
  MemoryCgroup(const MemoryCgroup& parent, const std::string& name);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  const fs::path& path() const { return path_; }
  const std::string& why_not() const { return why_not_; }
  // Sets the group's memory limit to |bytes| (memory.limit_in_bytes in
  // version 1, memory.max in version 2); returns whether it was written.
  bool limit_to(std::int64_t bytes) const;
  // |options| with the program started inside the group: its prefix then
  // starts with a shell that moves itself in and then execs the rest.
  RunOptions inside(RunOptions options) const;

 private:
  fs::path path_;
  bool version1_ = false;
  std::string why_not_;
};
#else
// A run started by start_tool() and not yet finished; the handles are
// Windows HANDLEs.
struct RunningTool {
  void* process;
  void* out_read;
  void* err_read;
  int timeout_seconds;
};

// run_tool() in two halves, for a test that acts while the tool runs. The
// tool shares the test's console, so a console event the test generates
// reaches it too. Output is read only in finish_tool(); the tool's few lines
// fit the pipes.
RunningTool start_tool(const std::vector<fs::path>& args,
                       const RunOptions& options = {});
RunResult finish_tool(const RunningTool& tool);
#endif

// The dorv_dec binary this build produced.
fs::path tool_path();

// The command that run_tool() puts before the program: the emulator of a
// cross build whose programs the kernel cannot start itself, empty
// otherwise (Windows included).
std::vector<std::string> emulator_command();

// What a parent process sees when dorv_dec returns |status| from main: the
// low eight bits on POSIX, the whole value on Windows.
int reported_exit(int status);

// |text| as the tool's text-mode standard output writes it: each "\n" is
// the platform's line end.
std::string text_mode(const std::string& text);

bool running_as_root();

// The tool's messages, each as it prints it; the banner comes first in every
// run.
inline constexpr char kBannerLine[] =
    "Dorv decode tool (Aug 16 2011) by the dorv_dec project\n";
inline constexpr char kUsageLine[] = "usage: dorv_dec <filename> <num>\n";
inline constexpr char kOpenError[] = "File open error.\n";
inline constexpr char kWriteOpenError[] = "File open error. (write)\n";
inline constexpr char kReadError[] = "File read error.\n";
inline constexpr char kTooLarge[] = "File too large.\n";
inline constexpr char kOutOfMemory[] = "Out of memory.\n";
inline constexpr char kWriteError[] = "File write error.\n";
inline constexpr char kFileDamaged[] = "File write error. (file damaged)\n";
inline constexpr char kFileChanged[] = "File changed during decode.\n";

#endif  // DORV_DEC_TEST_SUPPORT_H_
