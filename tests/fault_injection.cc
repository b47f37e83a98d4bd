// A seam for the fault tests, linked only into the test build
// dorv_dec_faulty: the linker's --wrap routes the codec's calls to the file
// and memory layer through these functions, which pass them on to the real
// ones unless DORV_DEC_FAULT asks for something else.
//
// The run's first descriptor of the file, open for update (or, where that
// open fails, for reading), is "the file" below. Its calls go through
// phases: the load (its reads before any write), the rewrite (its writes),
// the comparison (reads after the rewrite, before any old byte goes back),
// the restore (writes after those), and the read-back (reads after the
// restore). A descriptor opened later, after the file was closed, is "the
// check".
//
// DORV_DEC_FAULT is a comma-separated list of:
//   fail:open_update     the open for update fails
//   fail:open_read       every open for reading fails
//   fail:size            the look at the file during the load (its size and
//                        which file it is) fails
//   fail:alloc           the buffer cannot be allocated
//   fail:lock_wait       the lock is busy, and waiting for it fails
//   fail:sync            the rewrite's flush fails
//   fail:compare_read    every read of the comparison fails
//   fail:restore_write   every write of the restore fails
//   fail:restore_sync    the restore's flush fails
//   fail:verify_read     every read of the read-back, and of the check, fails
//   fail:close_update    closing the file fails, after it really was closed
//   read_budget:N        the load delivers N bytes, then the end of the file
//   write_budget:N       the rewrite stores N bytes, then every further
//                        write fails
//   overreach            the write that runs out of budget still stores all
//                        it was given before it reports its failure
//   write_chunk:N        each write of the rewrite stores at most N bytes
//   read_chunk:N         each read of the file, and of the check, delivers
//                        at most N bytes, fewer than asked, as the file
//                        layer's reads do at the end of each of its pieces
//   free_space:N         the file system reports N bytes free
//   fs_type:N            fstatfs() of the file reports the file system type
//                        N (statfs(2)'s f_type; 0x for hexadecimal)
//   raise:STEP:SIG       the process sends itself SIGSIG (INT, TERM, HUP,
//                        QUIT, USR1 or ALRM) at STEP: open_update (just
//                        before the open for update), read (after the
//                        load's first read), check (when the run checks that
//                        the file is unchanged since the load), writeN
//                        (after the Nth write of the rewrite), sync (at its
//                        flush), restore (at the restore's first write) or
//                        close (at the file's close)
//   change:HOW           when the run checks that the file is unchanged since
//                        the load, another program has just changed it:
//                        rename (a new file of the same size is renamed over
//                        the path), edit (one byte is overwritten in place),
//                        edit_keep_time (the same, then the modification
//                        time is set back) or truncate (cut to half its size)
//   during_sync:HOW      the same, during the rewrite's flush: edit or rename
//   at_close:copy        just before the file is closed, another program
//                        renames over the path a new file that holds a copy
//                        of the file's bytes: the same content, another file
//   pause_before_check:MS
//   pause_at_close:MS    at that check, or just before the file is closed,
//                        the run creates the file named by the path with
//                        ".paused" added, then sleeps MS milliseconds
//
// The wrapped names are the linker's for these functions, each in
// fault_seam.h as SEAM_ and the function's name: the build writes it from
// the one list that it gives the linker, with the parts that depend on the
// target's types filled in. A name used here that is not on the list fails
// to compile, and the tool's calls to one on the list that has no wrapper
// here fail to link; fstatfs() is the C library's, by the name that 64-bit
// file offsets give it. A wrap that no longer matches the function makes the
// fault tests fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "byte_block.h"
#include "fault_seam.h"
#include "file_io.h"

// Each real function under the name --wrap gives it, and each wrapper under
// the name the codec's calls are sent to.
OpenOutcome real_open(const FilePlace&, FileAccess, bool,
                      FileHandle*) __asm__("__real_" SEAM_open_regular_file);
std::int64_t real_read(const FileHandle&, void*, std::size_t,
                       std::int64_t) __asm__("__real_" SEAM_read_at);
std::int64_t real_write(const FileHandle&, const void*, std::size_t,
                        std::int64_t) __asm__("__real_" SEAM_write_at);
bool real_close(FileHandle*) __asm__("__real_" SEAM_close_file);
bool real_sync(const FileHandle&) __asm__("__real_" SEAM_sync_file);
std::int64_t real_free(const FileHandle&) __asm__("__real_" SEAM_free_space);
ByteBlock real_alloc(std::size_t) __asm__("__real_" SEAM_allocate_byte_block);
bool real_identity(const FileHandle&,
                   FileIdentity*) __asm__("__real_" SEAM_read_identity);
LockOutcome real_lock(const FileHandle&, LockKind,
                      bool) __asm__("__real_" SEAM_lock_file);
int real_fstatfs(int, struct statfs*) __asm__("__real_" SEAM_fstatfs64);

OpenOutcome wrap_open(const FilePlace&, FileAccess, bool,
                      FileHandle*) __asm__("__wrap_" SEAM_open_regular_file);
std::int64_t wrap_read(const FileHandle&, void*, std::size_t,
                       std::int64_t) __asm__("__wrap_" SEAM_read_at);
std::int64_t wrap_write(const FileHandle&, const void*, std::size_t,
                        std::int64_t) __asm__("__wrap_" SEAM_write_at);
bool wrap_close(FileHandle*) __asm__("__wrap_" SEAM_close_file);
bool wrap_sync(const FileHandle&) __asm__("__wrap_" SEAM_sync_file);
std::int64_t wrap_free(const FileHandle&) __asm__("__wrap_" SEAM_free_space);
ByteBlock wrap_alloc(std::size_t) __asm__("__wrap_" SEAM_allocate_byte_block);
bool wrap_identity(const FileHandle&,
                   FileIdentity*) __asm__("__wrap_" SEAM_read_identity);
LockOutcome wrap_lock(const FileHandle&, LockKind,
                      bool) __asm__("__wrap_" SEAM_lock_file);
int wrap_fstatfs(int, struct statfs*) __asm__("__wrap_" SEAM_fstatfs64);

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
  bool lock_wait = false;
  bool close_update = false;
  bool compare_read = false;
  bool restore_write = false;
  bool verify_read = false;
  bool sync = false;
  bool restore_sync = false;
  bool overreach = false;
  long long read_budget = -1;
  long long write_budget = -1;
  long long write_chunk = -1;
  long long read_chunk = -1;
  long long free_space = -1;
  long long fs_type = -1;
  long long pause_before_check = -1;
  long long pause_at_close = -1;
  std::vector<Raise> raises;
  std::string change;
  std::string during_sync;
  std::string at_close;
};

const struct {
  const char* name;
  bool Faults::*flag;
} kSwitches[] = {
    {"fail:open_read", &Faults::open_read},
    {"fail:size", &Faults::size},
    {"fail:alloc", &Faults::alloc},
    {"fail:open_update", &Faults::open_update},
    {"fail:lock_wait", &Faults::lock_wait},
    {"fail:close_update", &Faults::close_update},
    {"fail:compare_read", &Faults::compare_read},
    {"fail:restore_write", &Faults::restore_write},
    {"fail:verify_read", &Faults::verify_read},
    {"fail:sync", &Faults::sync},
    {"fail:restore_sync", &Faults::restore_sync},
    {"overreach", &Faults::overreach},
};

const struct {
  const char* prefix;
  long long Faults::*value;
} kNumbers[] = {
    {"read_budget:", &Faults::read_budget},
    {"write_budget:", &Faults::write_budget},
    {"write_chunk:", &Faults::write_chunk},
    {"read_chunk:", &Faults::read_chunk},
    {"free_space:", &Faults::free_space},
    {"fs_type:", &Faults::fs_type},
    {"pause_before_check:", &Faults::pause_before_check},
    {"pause_at_close:", &Faults::pause_at_close},
};

const struct {
  const char* prefix;
  std::string Faults::*how;
  std::vector<std::string> choices;
} kChanges[] = {
    {"change:",
     &Faults::change,
     {"rename", "edit", "edit_keep_time", "truncate"}},
    {"during_sync:", &Faults::during_sync, {"rename", "edit"}},
    {"at_close:", &Faults::at_close, {"copy"}},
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
        f.*value = std::strtoll(item.c_str() + std::strlen(prefix), nullptr, 0);
        known = true;
      }
    }
    for (const auto& [prefix, how, choices] : kChanges) {
      for (const std::string& choice : choices) {
        if (item == prefix + choice) {
          f.*how = choice;
          known = true;
        }
      }
    }
    Raise raise;
    if (parse_raise(item, &raise)) {
      f.raises.push_back(raise);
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

// Which descriptor is which, and where the file's calls stand.
enum class Phase { Load, Rewrite, Compare, Restore, Verify };

int file_fd = -1;  // the file: the run's first descriptor
bool file_closed = false;
Phase phase = Phase::Load;
long long loaded = 0;
long long rewritten = 0;
int rewrite_writes = 0;
int restore_writes = 0;
int identity_calls = 0;
std::filesystem::path file_path;

const std::filesystem::path& rewritten_path() { return file_path; }

bool is_file(const FileHandle& handle) {
  return !file_closed && file_fd >= 0 && handle.fd == file_fd;
}

bool is_check(const FileHandle& handle) {
  return file_closed && handle.is_open();
}

// The whole content of the file that |path| names now.
std::string bytes_at(const std::filesystem::path& path) {
  std::string content(
      static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::read(fd, content.data(), content.size()) !=
                    static_cast<ssize_t>(content.size()))
    std::abort();
  ::close(fd);
  return content;
}

// What another program does to the file: |how| is rename, copy (a copy of
// its bytes renamed over it), edit, edit_keep_time or truncate.
void change_file(const std::filesystem::path& path, const std::string& how) {
  if (how.empty()) return;
  // Wait past a tick of the clock that stamps modification times, as any
  // later change by a person or another program would be.
  ::usleep(30 * 1000);
  if (how == "rename" || how == "copy") {
    const std::string fresh = path.string() + ".new";
    const std::string content =
        how == "copy"
            ? bytes_at(path)
            : std::string(
                  static_cast<std::size_t>(std::filesystem::file_size(path)),
                  'N');
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) !=
            static_cast<ssize_t>(content.size()) ||
        ::close(fd) != 0 || std::rename(fresh.c_str(), path.c_str()) != 0)
      std::abort();
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  struct stat before {};
  if (fd < 0 || ::fstat(fd, &before) != 0) std::abort();
  if (how.starts_with("edit") && ::pwrite(fd, "E", 1, 0) != 1) std::abort();
  if (how == "edit_keep_time") {
    // As `touch -r` or a tag editor leaves it: the old modification time.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(fd, times) != 0) std::abort();
  }
  if (how == "truncate" &&
      ::ftruncate(
          fd, static_cast<off_t>(std::filesystem::file_size(path) / 2)) != 0)
    std::abort();
  ::close(fd);
}

// Creates the marker a test waits for, then holds the run |ms| milliseconds.
void pause_here(long long ms) {
  if (ms < 0) return;
  const std::string marker = rewritten_path().string() + ".paused";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0 || ::close(fd) != 0) std::abort();
  ::usleep(static_cast<useconds_t>(ms * 1000));
}

}  // namespace

OpenOutcome wrap_open(const FilePlace& place, FileAccess access, bool wait,
                      FileHandle* file) {
  if (access == FileAccess::Update) {
    raise_at("open_update");
    if (faults().open_update) return OpenOutcome::Failed;
  } else if (faults().open_read) {
    return OpenOutcome::Failed;
  }
  const OpenOutcome outcome = real_open(place, access, wait, file);
  if (outcome == OpenOutcome::Opened && file_fd < 0) {
    file_fd = file->fd;
    file_path = place.name;
  }
  return outcome;
}

LockOutcome wrap_lock(const FileHandle& file, LockKind kind, bool wait) {
  if (faults().lock_wait)
    return wait ? LockOutcome::Unsupported : LockOutcome::Busy;
  return real_lock(file, kind, wait);
}

bool wrap_identity(const FileHandle& file, FileIdentity* identity) {
  // The first call is the load's, which takes the size from it; the second
  // checks, before the rewrite, that the file is unchanged since.
  if (is_file(file) && ++identity_calls == 1 && faults().size) return false;
  if (is_file(file) && identity_calls == 2) {
    change_file(file_path, faults().change);
    raise_at("check");
    pause_here(faults().pause_before_check);
  }
  return real_identity(file, identity);
}

std::int64_t wrap_read(const FileHandle& file, void* bytes, std::size_t length,
                       std::int64_t offset) {
  if (is_file(file)) {
    if (phase == Phase::Rewrite) phase = Phase::Compare;
    if (phase == Phase::Restore) phase = Phase::Verify;
    if (phase == Phase::Load && faults().read_budget >= 0) {
      const long long left = faults().read_budget - loaded;
      if (left <= 0) return 0;
      if (static_cast<long long>(length) > left)
        length = static_cast<std::size_t>(left);
    }
    if (phase == Phase::Compare && faults().compare_read) return -1;
    if (phase == Phase::Verify && faults().verify_read) return -1;
  }
  if (is_check(file) && faults().verify_read) return -1;
  if ((is_file(file) || is_check(file)) && faults().read_chunk > 0 &&
      static_cast<long long>(length) > faults().read_chunk)
    length = static_cast<std::size_t>(faults().read_chunk);
  const std::int64_t got = real_read(file, bytes, length, offset);
  if (is_file(file) && phase == Phase::Load) {
    if (got > 0) loaded += got;
    raise_at("read");
  }
  return got;
}

std::int64_t wrap_write(const FileHandle& file, const void* bytes,
                        std::size_t length, std::int64_t offset) {
  if (!is_file(file)) return real_write(file, bytes, length, offset);
  if (phase == Phase::Load) phase = Phase::Rewrite;
  if (phase == Phase::Compare) phase = Phase::Restore;
  if (phase == Phase::Restore) {
    if (++restore_writes == 1) raise_at("restore");
    if (faults().restore_write) return -1;
    return real_write(file, bytes, length, offset);
  }
  bool fails = false;
  if (faults().write_budget >= 0) {
    const long long left = faults().write_budget - rewritten;
    if (static_cast<long long>(length) > left) {
      fails = true;
      if (!faults().overreach) {
        if (left <= 0) return -1;
        length = static_cast<std::size_t>(left);
      }
    }
  }
  if (faults().write_chunk > 0 &&
      static_cast<long long>(length) > faults().write_chunk)
    length = static_cast<std::size_t>(faults().write_chunk);
  const std::int64_t put = real_write(file, bytes, length, offset);
  if (put > 0) rewritten += put;
  raise_at("write" + std::to_string(++rewrite_writes));
  // A write that ran out of budget with part of it stored reports that
  // part; the next one fails. One that overreached reports nothing.
  if (fails && faults().overreach) return -1;
  return put;
}

bool wrap_sync(const FileHandle& file) {
  if (is_file(file) && phase == Phase::Rewrite) {
    raise_at("sync");
    change_file(file_path, faults().during_sync);
    if (faults().sync) return false;
  }
  if (is_file(file) && phase == Phase::Restore && faults().restore_sync)
    return false;
  return real_sync(file);
}

bool wrap_close(FileHandle* file) {
  const bool the_file = is_file(*file);
  if (the_file) {
    raise_at("close");
    pause_here(faults().pause_at_close);
    change_file(file_path, faults().at_close);
  }
  const bool closed = real_close(file);
  if (the_file) file_closed = true;
  if (the_file && faults().close_update) return false;
  return closed;
}

std::int64_t wrap_free(const FileHandle& file) {
  if (faults().free_space >= 0) return faults().free_space;
  return real_free(file);
}

int wrap_fstatfs(int fd, struct statfs* system) {
  const int result = real_fstatfs(fd, system);
  if (result == 0 && faults().fs_type >= 0 && !file_closed && fd == file_fd)
    system->f_type = static_cast<decltype(system->f_type)>(faults().fs_type);
  return result;
}

ByteBlock wrap_alloc(std::size_t size) {
  if (faults().alloc) return ByteBlock();
  return real_alloc(size);
}
