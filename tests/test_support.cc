#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

const char kBannerLine[] =
    "Dorv decode tool (Aug 16 2011) by the dorv_dec project\n";

TempDir::TempDir() {
  std::string pattern =
      (fs::temp_directory_path() / "dorv_dec_test_XXXXXX").string();
#ifdef _WIN32
  if (_mktemp_s(pattern.data(), pattern.size() + 1) != 0 ||
      !fs::create_directory(pattern))
    throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
#else
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only files and directories behind.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

std::string every_byte_value(std::size_t length, unsigned first) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((first + i) & 0xFFU);
  return bytes;
}

std::string xored(const std::string& bytes, std::uint8_t key) {
  std::string out = bytes;
  for (char& c : out)
    c = static_cast<char>(static_cast<unsigned char>(c) ^ key);
  return out;
}

bool running_as_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

#ifndef _WIN32

int reported_exit(int status) { return status & 0xFF; }

namespace {

// Moves whatever |fd| has ready into |*sink|; returns false at end of file.
bool drain(int fd, std::string* sink) {
  char chunk[4096];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) sink->append(chunk, static_cast<std::size_t>(got));
  return got > 0 || (got < 0 && errno == EINTR);
}

}  // namespace

RunResult run_tool(const std::vector<std::string>& args,
                   const RunOptions& options) {
  std::vector<std::string> words;
  if (options.unprivileged && running_as_root()) {
    words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  words.push_back(options.program.empty() ? std::string(DORV_DEC_EXE)
                                          : options.program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string cwd = options.working_directory.string();
  std::vector<std::string> env = options.environment;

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
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (std::string& setting : env) ::putenv(setting.data());
    if (options.address_space_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                         static_cast<rlim_t>(options.address_space_limit)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    // The tool must cope with the signals as a shell leaves them.
    ::signal(SIGXFSZ, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(options.timeout_seconds);
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 50);
    if (ready > 0) {
      if (fds[0].revents != 0) out_open = drain(out_pipe[0], &result.out);
      if (fds[1].revents != 0) err_open = drain(err_pipe[0], &result.err);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

#endif  // !_WIN32
