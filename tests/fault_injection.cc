// A seam for the fault tests, linked only into the test build
// dorv_dec_faulty: the linker's --wrap routes the codec's calls to the file
// and memory layer through these functions, which pass them on to the real
// ones unless DORV_DEC_FAULT asks for a failure.
//
// DORV_DEC_FAULT is a comma-separated list of:
//   fail:open_read      the first open for reading fails
//   fail:verify_open    the second open for reading (the read-back) fails
//   fail:size           taking the size fails
//   fail:alloc          the buffer cannot be allocated
//   fail:open_update    the first open for writing fails
//   fail:restore_open   the second open for writing (the restore) fails
//   fail:close_update   closing the first writing descriptor fails, after
//                       the descriptor really was closed
//   fail:restore_write  every write through the second writing descriptor
//                       fails
//   read_budget:N       the first reading descriptor delivers N bytes, then
//                       reports the end of the file
//   write_budget:N      the first writing descriptor stores N bytes, then
//                       every further write fails
//
// The names are the linker's for these functions, so they are spelled
// mangled; a wrap that no longer matches makes the fault tests fail.
#include <cstdlib>
#include <cstring>
#include <string>

#include "byte_block.h"
#include "file_io.h"

namespace {

struct Faults {
  bool open_read = false;
  bool verify_open = false;
  bool size = false;
  bool alloc = false;
  bool open_update = false;
  bool restore_open = false;
  bool close_update = false;
  bool restore_write = false;
  long long read_budget = -1;
  long long write_budget = -1;
};

const struct {
  const char* name;
  bool Faults::*flag;
} kSwitches[] = {
    {"fail:open_read", &Faults::open_read},
    {"fail:verify_open", &Faults::verify_open},
    {"fail:size", &Faults::size},
    {"fail:alloc", &Faults::alloc},
    {"fail:open_update", &Faults::open_update},
    {"fail:restore_open", &Faults::restore_open},
    {"fail:close_update", &Faults::close_update},
    {"fail:restore_write", &Faults::restore_write},
};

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
    if (item.rfind("read_budget:", 0) == 0) {
      f.read_budget = std::atoll(item.c_str() + 12);
      known = true;
    } else if (item.rfind("write_budget:", 0) == 0) {
      f.write_budget = std::atoll(item.c_str() + 13);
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

// Which descriptor is which: the codec opens for reading, then for writing,
// then perhaps again for writing (restore) and reading (read-back).
int read_opens = 0;
int update_opens = 0;
int first_read_fd = -1;
int first_update_fd = -1;
int restore_fd = -1;
long long read_so_far = 0;
long long written_so_far = 0;

}  // namespace

// These functions keep their C++ signatures; only their names are C's.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

OpenOutcome
__real__Z17open_regular_fileRKNSt10filesystem7__cxx114pathE10FileAccessP10FileHandle(
    const std::filesystem::path&, FileAccess, FileHandle*);
std::int64_t __real__Z9file_sizeRK10FileHandle(const FileHandle&);
std::int64_t __real__Z7read_atRK10FileHandlePvml(const FileHandle&, void*,
                                                 std::size_t, std::int64_t);
std::int64_t __real__Z8write_atRK10FileHandlePKvml(const FileHandle&,
                                                   const void*, std::size_t,
                                                   std::int64_t);
bool __real__Z10close_fileP10FileHandle(FileHandle*);
ByteBlock __real__Z19allocate_byte_blockm(std::size_t);

OpenOutcome
__wrap__Z17open_regular_fileRKNSt10filesystem7__cxx114pathE10FileAccessP10FileHandle(
    const std::filesystem::path& path, FileAccess access, FileHandle* file) {
  if (access == FileAccess::Read) {
    ++read_opens;
    if ((read_opens == 1 && faults().open_read) ||
        (read_opens == 2 && faults().verify_open))
      return OpenOutcome::Failed;
  } else {
    ++update_opens;
    if ((update_opens == 1 && faults().open_update) ||
        (update_opens == 2 && faults().restore_open))
      return OpenOutcome::Failed;
  }
  const OpenOutcome outcome =
      __real__Z17open_regular_fileRKNSt10filesystem7__cxx114pathE10FileAccessP10FileHandle(
          path, access, file);
  if (outcome == OpenOutcome::Opened) {
    if (access == FileAccess::Read && read_opens == 1) first_read_fd = file->fd;
    if (access == FileAccess::Update && update_opens == 1)
      first_update_fd = file->fd;
    if (access == FileAccess::Update && update_opens == 2)
      restore_fd = file->fd;
  }
  return outcome;
}

std::int64_t __wrap__Z9file_sizeRK10FileHandle(const FileHandle& file) {
  if (faults().size && read_opens == 1 && file.fd == first_read_fd) return -1;
  return __real__Z9file_sizeRK10FileHandle(file);
}

std::int64_t __wrap__Z7read_atRK10FileHandlePvml(const FileHandle& file,
                                                 void* bytes,
                                                 std::size_t length,
                                                 std::int64_t offset) {
  if (file.fd == first_read_fd && read_opens == 1 &&
      faults().read_budget >= 0) {
    const long long left = faults().read_budget - read_so_far;
    if (left <= 0) return 0;
    if (static_cast<long long>(length) > left)
      length = static_cast<std::size_t>(left);
  }
  const std::int64_t got =
      __real__Z7read_atRK10FileHandlePvml(file, bytes, length, offset);
  if (got > 0 && read_opens == 1) read_so_far += got;
  return got;
}

std::int64_t __wrap__Z8write_atRK10FileHandlePKvml(const FileHandle& file,
                                                   const void* bytes,
                                                   std::size_t length,
                                                   std::int64_t offset) {
  if (update_opens == 1 && file.fd == first_update_fd &&
      faults().write_budget >= 0) {
    const long long left = faults().write_budget - written_so_far;
    if (left <= 0) return -1;
    if (static_cast<long long>(length) > left)
      length = static_cast<std::size_t>(left);
  }
  if (update_opens == 2 && file.fd == restore_fd && faults().restore_write)
    return -1;
  const std::int64_t put =
      __real__Z8write_atRK10FileHandlePKvml(file, bytes, length, offset);
  if (put > 0 && update_opens == 1) written_so_far += put;
  return put;
}

bool __wrap__Z10close_fileP10FileHandle(FileHandle* file) {
  const bool is_first_update = update_opens == 1 && file->fd == first_update_fd;
  const bool closed = __real__Z10close_fileP10FileHandle(file);
  if (is_first_update && faults().close_update) return false;
  return closed;
}

ByteBlock __wrap__Z19allocate_byte_blockm(std::size_t size) {
  if (faults().alloc) return ByteBlock();
  return __real__Z19allocate_byte_blockm(size);
}

}  // extern "C"
