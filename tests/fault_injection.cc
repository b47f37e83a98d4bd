// A seam for the fault tests, linked only into the test build
// dorv_dec_faulty: the linker's --wrap routes the codec's calls to the file
// and memory layer through these functions, which pass them on to the real
// ones unless DORV_DEC_FAULT asks for something else.
//
// DORV_DEC_FAULT is a comma-separated list of:
//   fail:open_read       the first open for reading fails
//   fail:size            taking the size fails
//   fail:alloc           the buffer cannot be allocated
//   fail:open_update     the first open for writing fails
//   fail:duplicate       no second descriptor of the writing one can be had
//   fail:close_update    closing the first writing descriptor fails, after
//                        the descriptor really was closed
//   fail:restore_write   every write through the second writing descriptor
//                        (the restore) fails
//   fail:verify_read     every read through the second writing descriptor
//                        (the read-back) fails
//   fail:sync            flushing the first writing descriptor fails
//   fail:restore_sync    flushing the second writing descriptor fails
//   read_budget:N        the first reading descriptor delivers N bytes, then
//                        reports the end of the file
//   write_budget:N       the first writing descriptor stores N bytes, then
//                        every further write fails
//   write_chunk:N        each write through the first writing descriptor
//                        stores at most N bytes
//   free_space:N         the file system reports N bytes free
//   raise:STEP:SIG       the process sends itself SIGSIG (INT, TERM, HUP,
//                        QUIT, USR1 or ALRM) at STEP: read (after the first
//                        read), open_update (just before the first open for
//                        writing), writeN (after the Nth write through the
//                        first writing descriptor), sync (at its flush), close
//                        (at its close) or restore (at the first restoring
//                        write)
//   change:HOW           just before the first open for writing, another
//                        program changes the file: rename (a new file of the
//                        same size is renamed over the path), edit (one byte
//                        is overwritten in place) or truncate (it is cut to
//                        half its size)
//   after_close:HOW      the same, just after the first writing descriptor
//                        is closed: edit or rename
//   pause_at_close:MS    just after the first writing descriptor is closed,
//                        the run creates the file named by the path with
//                        ".paused" added, then sleeps MS milliseconds
//
// The wrapped names are the linker's for these functions. The parts that
// depend on the target's types come from the build (DORV_DEC_SEAM_SIZE_T and
// DORV_DEC_SEAM_INT64_T); a wrap that no longer matches makes the fault
// tests fail.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "byte_block.h"
#include "file_io.h"

#define SEAM_OPEN                             \
  "_Z17open_regular_fileRKNSt10filesystem7__" \
  "cxx114pathE10FileAccessP10FileHandle"
#define SEAM_SIZE "_Z9file_sizeRK10FileHandle"
#define SEAM_READ \
  "_Z7read_atRK10FileHandlePv" DORV_DEC_SEAM_SIZE_T DORV_DEC_SEAM_INT64_T
#define SEAM_WRITE \
  "_Z8write_atRK10FileHandlePKv" DORV_DEC_SEAM_SIZE_T DORV_DEC_SEAM_INT64_T
#define SEAM_CLOSE "_Z10close_fileP10FileHandle"
#define SEAM_SYNC "_Z9sync_fileRK10FileHandle"
#define SEAM_FREE "_Z10free_spaceRK10FileHandle"
#define SEAM_ALLOC "_Z19allocate_byte_block" DORV_DEC_SEAM_SIZE_T
#define SEAM_DUP "_Z14duplicate_fileRK10FileHandlePS_"

// Each real function under the name --wrap gives it, and each wrapper under
// the name the codec's calls are sent to.
OpenOutcome real_open(const std::filesystem::path&, FileAccess,
                      FileHandle*) __asm__("__real_" SEAM_OPEN);
std::int64_t real_size(const FileHandle&) __asm__("__real_" SEAM_SIZE);
std::int64_t real_read(const FileHandle&, void*, std::size_t,
                       std::int64_t) __asm__("__real_" SEAM_READ);
std::int64_t real_write(const FileHandle&, const void*, std::size_t,
                        std::int64_t) __asm__("__real_" SEAM_WRITE);
bool real_close(FileHandle*) __asm__("__real_" SEAM_CLOSE);
bool real_sync(const FileHandle&) __asm__("__real_" SEAM_SYNC);
std::int64_t real_free(const FileHandle&) __asm__("__real_" SEAM_FREE);
ByteBlock real_alloc(std::size_t) __asm__("__real_" SEAM_ALLOC);
bool real_dup(const FileHandle&, FileHandle*) __asm__("__real_" SEAM_DUP);

OpenOutcome wrap_open(const std::filesystem::path&, FileAccess,
                      FileHandle*) __asm__("__wrap_" SEAM_OPEN);
std::int64_t wrap_size(const FileHandle&) __asm__("__wrap_" SEAM_SIZE);
std::int64_t wrap_read(const FileHandle&, void*, std::size_t,
                       std::int64_t) __asm__("__wrap_" SEAM_READ);
std::int64_t wrap_write(const FileHandle&, const void*, std::size_t,
                        std::int64_t) __asm__("__wrap_" SEAM_WRITE);
bool wrap_close(FileHandle*) __asm__("__wrap_" SEAM_CLOSE);
bool wrap_sync(const FileHandle&) __asm__("__wrap_" SEAM_SYNC);
std::int64_t wrap_free(const FileHandle&) __asm__("__wrap_" SEAM_FREE);
ByteBlock wrap_alloc(std::size_t) __asm__("__wrap_" SEAM_ALLOC);
bool wrap_dup(const FileHandle&, FileHandle*) __asm__("__wrap_" SEAM_DUP);

namespace {

struct Raise {
  std::string step;
  int signal;
};

struct Faults {
  bool open_read = false;
  bool size = false;
  bool alloc = false;
  bool open_update = false;
  bool duplicate = false;
  bool close_update = false;
  bool restore_write = false;
  bool verify_read = false;
  bool sync = false;
  bool restore_sync = false;
  long long read_budget = -1;
  long long write_budget = -1;
  long long write_chunk = -1;
  long long free_space = -1;
  long long pause_at_close = -1;
  std::vector<Raise> raises;
  std::string change;
  std::string after_close;
};

const struct {
  const char* name;
  bool Faults::*flag;
} kSwitches[] = {
    {"fail:open_read", &Faults::open_read},
    {"fail:size", &Faults::size},
    {"fail:alloc", &Faults::alloc},
    {"fail:open_update", &Faults::open_update},
    {"fail:duplicate", &Faults::duplicate},
    {"fail:close_update", &Faults::close_update},
    {"fail:restore_write", &Faults::restore_write},
    {"fail:verify_read", &Faults::verify_read},
    {"fail:sync", &Faults::sync},
    {"fail:restore_sync", &Faults::restore_sync},
};

const struct {
  const char* prefix;
  long long Faults::*value;
} kNumbers[] = {
    {"read_budget:", &Faults::read_budget},
    {"write_budget:", &Faults::write_budget},
    {"write_chunk:", &Faults::write_chunk},
    {"free_space:", &Faults::free_space},
    {"pause_at_close:", &Faults::pause_at_close},
};

const struct {
  const char* name;
  int number;
} kSignals[] = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},
                {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"ALRM", SIGALRM}};

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Parses "raise:STEP:SIG" into |*raise|.
bool parse_raise(const std::string& item, Raise* raise) {
  const std::size_t colon = item.rfind(':');
  if (!starts_with(item, "raise:") || colon <= 6) return false;
  raise->step = item.substr(6, colon - 6);
  for (const auto& [name, number] : kSignals) {
    if (item.compare(colon + 1, std::string::npos, name) == 0) {
      raise->signal = number;
      return true;
    }
  }
  return false;
}

Faults parse_faults() {
  Faults f;
  const char* setting = std::getenv("DORV_DEC_FAULT");
  if (setting == nullptr) return f;
  std::string rest = setting;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    bool known = false;
    for (const auto& [name, flag] : kSwitches) {
      if (item == name) {
        f.*flag = true;
        known = true;
      }
    }
    for (const auto& [prefix, value] : kNumbers) {
      if (starts_with(item, prefix)) {
        f.*value = std::atoll(item.c_str() + std::strlen(prefix));
        known = true;
      }
    }
    Raise raise;
    if (parse_raise(item, &raise)) {
      f.raises.push_back(raise);
      known = true;
    }
    if (item == "change:rename" || item == "change:edit" ||
        item == "change:truncate") {
      f.change = item.substr(7);
      known = true;
    }
    if (item == "after_close:edit" || item == "after_close:rename") {
      f.after_close = item.substr(12);
      known = true;
    }
    if (!known) std::abort();  // a typo in a test must not pass as no fault
  }
  return f;
}

const Faults& faults() {
  static const Faults f = parse_faults();
  return f;
}

// Sends the process the signals asked for at |step|. Since the tool holds
// them back, they arrive just as a real one would at this moment.
void raise_at(const std::string& step) {
  for (const Raise& r : faults().raises) {
    if (r.step == step) std::raise(r.signal);
  }
}

// What another program does to the file: |how| is rename, edit or truncate.
void change_file(const std::filesystem::path& path, const std::string& how) {
  if (how.empty()) return;
  // Wait past a tick of the clock that stamps modification times, as any
  // later change by a person or another program would be.
  ::usleep(30 * 1000);
  if (how == "rename") {
    const std::string fresh = path.string() + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string content(
        static_cast<std::size_t>(std::filesystem::file_size(path)), 'N');
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) !=
            static_cast<ssize_t>(content.size()) ||
        ::close(fd) != 0 || std::rename(fresh.c_str(), path.c_str()) != 0)
      std::abort();
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) std::abort();
  if (how == "edit" && ::pwrite(fd, "E", 1, 0) != 1) std::abort();
  if (how == "truncate" &&
      ::ftruncate(
          fd, static_cast<off_t>(std::filesystem::file_size(path) / 2)) != 0)
    std::abort();
  ::close(fd);
}

// Which descriptor is which: the codec opens for reading, then for writing,
// and keeps a second descriptor of the writing one for the restore and its
// read-back.
int read_opens = 0;
int update_opens = 0;
int first_read_fd = -1;
int first_update_fd = -1;
int restore_fd = -1;
long long read_so_far = 0;
long long written_so_far = 0;
int first_update_writes = 0;
int restore_writes = 0;

bool is_first_update(const FileHandle& file) {
  return update_opens == 1 && file.fd == first_update_fd;
}

bool is_restore(const FileHandle& file) {
  return restore_fd >= 0 && file.fd == restore_fd;
}

// The path that the run rewrites, for the steps that act on it by name.
std::filesystem::path rewritten_path;

}  // namespace

OpenOutcome wrap_open(const std::filesystem::path& path, FileAccess access,
                      FileHandle* file) {
  if (access == FileAccess::Read) {
    ++read_opens;
    if (read_opens == 1 && faults().open_read) return OpenOutcome::Failed;
  } else {
    ++update_opens;
    if (update_opens == 1) {
      rewritten_path = path;
      change_file(path, faults().change);
      raise_at("open_update");
    }
    if (update_opens == 1 && faults().open_update) return OpenOutcome::Failed;
  }
  const OpenOutcome outcome = real_open(path, access, file);
  if (outcome == OpenOutcome::Opened) {
    if (access == FileAccess::Read && read_opens == 1) first_read_fd = file->fd;
    if (access == FileAccess::Update && update_opens == 1)
      first_update_fd = file->fd;
  }
  return outcome;
}

std::int64_t wrap_size(const FileHandle& file) {
  if (faults().size && read_opens == 1 && file.fd == first_read_fd) return -1;
  return real_size(file);
}

std::int64_t wrap_read(const FileHandle& file, void* bytes, std::size_t length,
                       std::int64_t offset) {
  const bool first_read = read_opens == 1 && file.fd == first_read_fd;
  if (first_read && faults().read_budget >= 0) {
    const long long left = faults().read_budget - read_so_far;
    if (left <= 0) return 0;
    if (static_cast<long long>(length) > left)
      length = static_cast<std::size_t>(left);
  }
  if (is_restore(file) && faults().verify_read) return -1;
  const std::int64_t got = real_read(file, bytes, length, offset);
  if (got > 0 && read_opens == 1) read_so_far += got;
  if (first_read) raise_at("read");
  return got;
}

std::int64_t wrap_write(const FileHandle& file, const void* bytes,
                        std::size_t length, std::int64_t offset) {
  if (is_first_update(file)) {
    if (faults().write_budget >= 0) {
      const long long left = faults().write_budget - written_so_far;
      if (left <= 0) return -1;
      if (static_cast<long long>(length) > left)
        length = static_cast<std::size_t>(left);
    }
    if (faults().write_chunk > 0 &&
        static_cast<long long>(length) > faults().write_chunk)
      length = static_cast<std::size_t>(faults().write_chunk);
  }
  if (is_restore(file)) {
    if (++restore_writes == 1) raise_at("restore");
    if (faults().restore_write) return -1;
  }
  const std::int64_t put = real_write(file, bytes, length, offset);
  if (is_first_update(file)) {
    if (put > 0) written_so_far += put;
    raise_at("write" + std::to_string(++first_update_writes));
  }
  return put;
}

bool wrap_close(FileHandle* file) {
  const bool first = is_first_update(*file);
  if (first) raise_at("close");
  const bool closed = real_close(file);
  if (first) {
    change_file(rewritten_path, faults().after_close);
    if (faults().pause_at_close >= 0) {
      const std::string marker = rewritten_path.string() + ".paused";
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 || ::close(fd) != 0) std::abort();
      ::usleep(static_cast<useconds_t>(faults().pause_at_close * 1000));
    }
  }
  if (first && faults().close_update) return false;
  return closed;
}

bool wrap_sync(const FileHandle& file) {
  if (is_first_update(file)) {
    raise_at("sync");
    if (faults().sync) return false;
  }
  if (is_restore(file) && faults().restore_sync) return false;
  return real_sync(file);
}

std::int64_t wrap_free(const FileHandle& file) {
  if (faults().free_space >= 0) return faults().free_space;
  return real_free(file);
}

ByteBlock wrap_alloc(std::size_t size) {
  if (faults().alloc) return ByteBlock();
  return real_alloc(size);
}

bool wrap_dup(const FileHandle& file, FileHandle* copy) {
  if (faults().duplicate) {
    *copy = FileHandle();
    return false;
  }
  if (!real_dup(file, copy)) return false;
  if (is_first_update(file)) restore_fd = copy->fd;
  return true;
}
