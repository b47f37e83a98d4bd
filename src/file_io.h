// The few operating-system file calls the codec needs, behind one small
// interface so that the platform differences live in file_io.cc alone.
#ifndef DORV_DEC_FILE_IO_H_
#define DORV_DEC_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>

// An open file descriptor that is closed when it goes out of scope. Code that
// must know whether the close worked calls close_file() itself first.
struct FileHandle {
  int fd = -1;

  FileHandle() = default;
  explicit FileHandle(int descriptor) : fd(descriptor) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  bool is_open() const { return fd >= 0; }
};

enum class FileAccess {
  Read,    // read only
  Update,  // read and write an existing file; never creates, never truncates
};

enum class OpenOutcome {
  Opened,
  Failed,      // missing, no permission, empty path, ...
  NotRegular,  // a directory, FIFO, socket or device
};

// Opens |path| in binary mode. Only regular files are accepted (symbolic
// links are followed); the open itself never blocks, so a FIFO is refused at
// once instead of waiting for a writer. On Opened, |*file| holds the
// descriptor.
OpenOutcome open_regular_file(const std::filesystem::path& path,
                              FileAccess access, FileHandle* file);

// Returns the size in bytes of the open |file|, taken by seeking to its end,
// or -1 when it cannot be taken.
std::int64_t file_size(const FileHandle& file);

// Reads up to |length| bytes at |offset|. Returns the count read (0 at the
// end of the file), or -1 on error. May return fewer bytes than asked.
std::int64_t read_at(const FileHandle& file, void* bytes, std::size_t length,
                     std::int64_t offset);

// Writes up to |length| bytes at |offset|. Returns the count written, or -1
// on error. May write fewer bytes than asked.
std::int64_t write_at(const FileHandle& file, const void* bytes,
                      std::size_t length, std::int64_t offset);

// Closes |file| and reports whether the close succeeded; the descriptor is
// released either way.
bool close_file(FileHandle* file);

// Makes a file-size limit arrive as a failed write rather than a signal that
// kills the process half way through a rewrite. Does nothing where there is
// no such signal.
void ignore_file_size_signal();

#endif  // DORV_DEC_FILE_IO_H_
