// The space rule on POSIX systems other than Linux: none of them says here
// which file system holds a file or which of its blocks it shares, so a
// rewrite needs the file's whole size and the margin, and nothing is taken
// ahead of it.
#include <sys/stat.h>

#include <cstdint>

#include "file_io.h"
#include "rewrite_space.h"

void measure_rewrite(const FileHandle& file, RewriteNeed* need) {
  *need = RewriteNeed{};
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return;
  const auto size = static_cast<std::int64_t>(info.st_size);
  if (size <= 0) return;
  need->bytes = size + rewrite_margin(size);
  need->pools[0] = RewriteNeed::PoolRoom{
      RoomPool{0, static_cast<std::uint64_t>(info.st_dev), 0},
      free_space(file)};
  need->pool_count = 1;
}

RoomOutcome take_room_for_rewrite(const FileHandle& /*file*/,
                                  const RewriteNeed& /*need*/) {
  return RoomOutcome::Ready;
}

// Nothing here can be asked to commit what it frees.
void commit_freed_room(const FileHandle& /*file*/) {}
