// The tests' Windows half: runs through CreateProcessW with the command line
// quoted as the C runtime parses it, and text-mode line ends.
#include <windows.h>

#include <stdexcept>

#include "test_support.h"

TempDir::TempDir(const fs::path& parent) {
  // create_directory() fails on a name that exists, so the first name it
  // makes is ours alone.
  static unsigned counter = 0;
  // An existing directory makes create_directory() return false, and the next counter value gives
  // a new name. A real failure, such as a missing parent, throws instead, so the loop cannot spin
  // on it.
  for (;;) {
    path_ = parent / ("dorv_dec_test_" + std::to_string(GetCurrentProcessId()) +
                      "_" + std::to_string(GetTickCount64()) + "_" +
                      std::to_string(counter++));
    if (fs::create_directory(path_)) break;
  }
}

bool running_as_root() { return false; }

fs::path tool_path() {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  // Zero means the call failed. A path too long for the buffer is cut and the buffer size
  // returned, so 32768 means a truncated path.
  if (length == 0 || length >= 32768)
    throw std::runtime_error("cannot find the test's own file");
  return fs::path(self).parent_path() / DORV_DEC_EXE_NAME;
}

int reported_exit(int status) { return status; }

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb". One already there is
// not detected: "\r\n" becomes "\r\r\n".
std::string text_mode(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

namespace {

// Quotes |arg| so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring* line, const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line and shift
  // those after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  line->push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    // Backslashes are only counted here, since how many to write depends on the character that
    // ends their run. For a\"b the count is 1 at the quote, so 3 backslashes go out before it: two
    // read back as one, the third escapes the quote.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they come before a quote.
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled; otherwise its last
  // backslash could escape that quote.
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

std::string drain(HANDLE pipe) {
  std::string out;
  char chunk[4096];
  DWORD got = 0;
  // Reading ends when ReadFile fails, which happens once the pipe is empty and every write handle
  // to it is closed.
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
    out.append(chunk, got);
  return out;
}

}  // namespace

RunningTool start_tool(const std::vector<fs::path>& args,
                       const RunOptions& options) {
  if (!options.environment.empty() || options.file_size_limit >= 0 ||
      options.address_space_limit >= 0)
    throw std::runtime_error("option not available on Windows");
  const fs::path program =
      options.program.empty() ? tool_path() : options.program;
  std::wstring line;
  append_quoted(&line, program.native());
  for (const fs::path& a : args) {
    line.push_back(L' ');
    append_quoted(&line, a.native());
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr;
  HANDLE err_read = nullptr, err_write = nullptr;
  // Large pipes: the tool's output is read only after it has ended.
  if (!CreatePipe(&out_read, &out_write, &inherit, 1 << 16) ||
      !CreatePipe(&err_read, &err_write, &inherit, 1 << 16))
    throw std::runtime_error("CreatePipe failed");
  // Both ends were created inheritable. The read ends stay with the test, so they are taken out of
  // what the child inherits.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE none = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  if (none == INVALID_HANDLE_VALUE)
    throw std::runtime_error("CreateFileW(NUL) failed, error " +
                             std::to_string(GetLastError()));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = none;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = options.working_directory.native();
  // CreateProcessW may write into the command line, so it gets the mutable buffer of |line|. A
  // null directory makes the child start in the test's own.
  const BOOL started = CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
      cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
  // Saved at once, because the CloseHandle calls below may overwrite it.
  const DWORD error = GetLastError();
  // The child has its own copies by now. If these stayed open, drain() would wait forever for the
  // end of the output.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(none);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("CreateProcessW failed, error " +
                             std::to_string(error));
  }

  CloseHandle(process.hThread);
  // The process and both read handles pass to the caller, and finish_tool() closes them, so it
  // must be called once for each started tool.
  return {process.hProcess, out_read, err_read, options.timeout_seconds};
}

RunResult finish_tool(const RunningTool& tool) {
  RunResult result;
  if (WaitForSingleObject(tool.process,
                          static_cast<DWORD>(tool.timeout_seconds) * 1000) !=
      WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(tool.process, 1);
    // TerminateProcess returns before the process is gone, so this wait makes the exit code final
    // before it is read.
    WaitForSingleObject(tool.process, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(tool.process, &code);
  result.exit_code = static_cast<int>(code);
  result.out = drain(tool.out_read);
  result.err = drain(tool.err_read);
  CloseHandle(tool.out_read);
  CloseHandle(tool.err_read);
  CloseHandle(tool.process);
  return result;
}
