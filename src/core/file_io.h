// The few operating-system file calls the codec needs, behind one small
// interface: file_io_posix.cc and file_io_win32.cc each implement it for
// their platform, and nothing above this layer knows which one it runs on.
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
  Busy,        // another program's lease holds it, and no wait was asked
  NotBelow,    // below its folder, the name now leads through a link
};

// Where a file is reached. A name alone is taken as a user gives it, and
// the links on its way are followed. A name below an open folder (a name
// that a batch found inside a folder, and the names of the folders between)
// is resolved inside that folder without following any link and without
// leaving the folder, so that no link put in its way while the batch runs
// leads anywhere else; on Windows it is resolved from where the folder is
// now, and what it reaches must have a final path below the folder's, so
// that a junction or a link that the system does not mark as one (as under
// Wine) leads nowhere else either.
struct FilePlace {
  std::filesystem::path name;
  const FileHandle* folder = nullptr;  // nullptr: |name| alone
};

// Opens the file at |place| in binary mode. Only regular files are accepted:
// a FIFO is refused at once instead of waiting for a writer, and a device is
// never opened, even when one is put over the name while this runs (on
// Linux with the kernel's /proc; elsewhere one that the name leads to as the
// file is opened is opened, then refused). A regular file under another
// program's lease (an oplock, a delegation) is opened once the lease is
// broken: with |wait| the call waits until the holder lets go or the system
// ends the lease (Linux with /proc, and Windows; elsewhere, and on Linux
// without /proc, Failed at once); without it, the break is asked for and
// Busy returned at once (Linux with /proc; Windows always waits, in the
// system's own open). NotBelow when |place| is below a folder and a link, or
// a way out of the folder, stands on the name's way. On Opened, |*file|
// holds the descriptor.
OpenOutcome open_regular_file(const FilePlace& place, FileAccess access,
                              bool wait, FileHandle* file);

// The same for a name alone, waiting for a lease, as a run of the tool
// opens the file the user named.
inline OpenOutcome open_regular_file(const std::filesystem::path& path,
                                     FileAccess access, FileHandle* file) {
  return open_regular_file(FilePlace{path}, access, true, file);
}

// Gives the calling thread a table of open descriptors of its own, a copy of
// the one it shared, where the system can and the files are still opened as
// open_regular_file() says (Linux with /proc/thread-self); elsewhere does
// nothing. Every descriptor open before stays open in both tables; one that
// the thread opens after is its own, and no other thread can use it. Threads
// that open and close many files at once then no longer wait for one
// another's turn at one table.
void use_own_descriptor_table();

// Opens the folder at |place| for listing (see list_folder() in
// batch_system.h) and for reaching the names below it. Returns Opened,
// Failed (missing, no permission), NotRegular when it is no folder, or
// NotBelow as open_regular_file() does.
OpenOutcome open_folder(const FilePlace& place, FileHandle* folder);

// Returns the size in bytes of the open |file|, taken by seeking to its end,
// or -1 when it cannot be taken.
std::int64_t file_size(const FileHandle& file);

// One read or write call moves at most this much. Linux stops a single read
// or write at just under 2 GiB and the Windows C runtime takes an int count,
// so callers loop over larger requests.
constexpr std::size_t kMaxIoChunk = std::size_t{1} << 30;

// Returns |length|, or kMaxIoChunk where that is less.
constexpr std::size_t clamp_chunk(std::size_t length) {
  return length < kMaxIoChunk ? length : kMaxIoChunk;
}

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

// Which file a name reaches, whatever the name: the device and the number of
// the file on it (the inode; on Windows the volume serial number and the
// 128-bit file ID, the only one that is unique on ReFS). Two names with one
// FileId are one file: hard links, another drive letter, a link.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;  // the upper half of a 128-bit ID; 0 on POSIX
  std::uint64_t low = 0;

  auto operator<=>(const FileId&) const = default;
};

// What tells whether a file still holds the content that was read from it:
// the file itself, its size, and its modification and change times at the
// system's full precision. A file system that keeps coarse times, or none,
// can hide a change that keeps the size.
struct FileIdentity {
  FileId id;
  std::int64_t size = -1;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
  bool same_file(const FileIdentity& other) const { return id == other.id; }
};

// Fills |*identity| from the open |file|. Returns false when the system
// cannot say.
bool read_identity(const FileHandle& file, FileIdentity* identity);

// The same for the file that |place| reaches now, resolved as
// open_regular_file() resolves it, without opening the file itself.
bool read_place_identity(const FilePlace& place, FileIdentity* identity);

enum class LockKind {
  Shared,     // for reading: waits while another run rewrites the file
  Exclusive,  // for rewriting: one run at a time
};

enum class LockOutcome {
  Locked,
  Busy,         // another descriptor holds a conflicting lock (no wait asked)
  Unsupported,  // the file system has no such locks; go on without
};

// Takes an advisory lock of |kind| on |file|, held until it is closed. With
// |wait| it blocks until the lock is granted (Unsupported when the wait
// fails), otherwise it returns Busy at once. Only programs that ask for the
// lock are held off. An exclusive lock needs |file| open for update (on NFS,
// where it is a lock on the whole file's bytes). Windows: a lock on one byte
// far past the end of any file, so the data stays free to every program; a
// wait ends only when the lock is granted, or when the process ends.
LockOutcome lock_file(const FileHandle& file, LockKind kind, bool wait);

// Pushes what was written through |file| to the storage device and waits
// until it is there. Returns false when the device did not take it.
bool sync_file(const FileHandle& file);

// Returns the free bytes on |file|'s file system that this process may use
// (on Windows: on the volume of the folder that holds it), or -1 when it
// cannot be told, as on a file system that reports no size at all.
std::int64_t free_space(const FileHandle& file);

#endif  // DORV_DEC_FILE_IO_H_
