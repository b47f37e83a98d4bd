// The space rule on Linux, which says through statfs(2) which file system
// holds a file, and through FIEMAP which of its blocks are its own.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/dqblk_xfs.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/quota.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "file_io.h"
#include "rewrite_space.h"

namespace {

// The kinds of pool (see RoomPool), as this file numbers them.
enum PoolKind : std::uint32_t {
  kFreeSpace = 0,
  kUserQuota = 1,
  kGroupQuota = 2,
  kProjectQuota = 3,
  kQgroup = 4,
};

// How take_room_for_rewrite() takes the blocks (RewriteNeed::taking).
enum Taking : int {
  kTakeNothing = 0,
  kUnshareSpans = 1,  // the spans FIEMAP tells, else the whole file
  kUnshareWhole = 2,  // the whole file, where the system does it at all
};

void add_pool(RewriteNeed* need, std::uint32_t kind, std::uint64_t where,
              std::uint64_t which, std::int64_t room) {
  if (need->pool_count == RewriteNeed::kMostPools) return;
  need->pools[need->pool_count++] =
      RewriteNeed::PoolRoom{RoomPool{kind, where, which}, room};
}

// How a file system treats a block that a rewrite overwrites.
enum class Overwrite {
  InPlace,       // written where it is: only the holes take new blocks
  UnlessShared,  // the same, but a block shared with another file is copied
  Anew,          // any block may be written anew, with its metadata
};

struct KnownFileSystem {
  std::uint32_t magic;  // f_type as statfs(2) reports it
  Overwrite overwrite;
};

constexpr std::uint32_t kBtrfsMagic = 0x9123683E;

// What is known of the file systems that a file may be on. One not listed is
// taken to write anew: a new file system, or one that hands the write on to
// another whose kind cannot be seen from here. The ones that write anew are
// listed all the same, so that none is taken for forgotten.
constexpr KnownFileSystem kKnownFileSystems[] = {
    {0xEF53, Overwrite::InPlace},           // ext2, ext3, ext4
    {0x01021994, Overwrite::InPlace},       // tmpfs
    {0x4D44, Overwrite::InPlace},           // vfat, msdos
    {0x2011BAB0, Overwrite::InPlace},       // exFAT
    {0x58465342, Overwrite::UnlessShared},  // XFS (reflinked copies)
    // btrfs copies every block it writes, except for a file that has
    // copy-on-write turned off (see overwrite_for()).
    {kBtrfsMagic, Overwrite::Anew},
    {0x794C7630, Overwrite::Anew},  // overlayfs, over any of these
    {0x65735546, Overwrite::Anew},  // FUSE, whatever serves it
    {0x6969, Overwrite::Anew},      // NFS, whatever the server keeps
    {0xFF534D42, Overwrite::Anew},  // CIFS
    {0xFE534D42, Overwrite::Anew},  // SMB2
    {0x517B, Overwrite::Anew},      // SMB
    {0xF15F, Overwrite::Anew},      // ecryptfs, over any of these
    {0x2FC12FC1, Overwrite::Anew},  // ZFS
    {0xCA451A4E, Overwrite::Anew},  // bcachefs
};

// How a file system of type |magic| overwrites most of its files.
Overwrite overwrite_of_type(std::uint32_t magic) {
  const KnownFileSystem* known =
      std::ranges::find(kKnownFileSystems, magic, &KnownFileSystem::magic);
  return known != std::ranges::end(kKnownFileSystems) ? known->overwrite
                                                      : Overwrite::Anew;
}

// How the file system of type |magic| overwrites the open |fd|.
Overwrite overwrite_for(int fd, std::uint32_t magic) {
  Overwrite overwrite = overwrite_of_type(magic);
  if (magic == kBtrfsMagic) {
    // Only a file with copy-on-write turned off (chattr +C) is overwritten
    // in place, and even then not where it shares blocks.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0)
      overwrite = Overwrite::UnlessShared;
  }
  return overwrite;
}

// A run of bytes of a file, from |begin| up to |end|.
struct Span {
  std::uint64_t begin;
  std::uint64_t end;
};

// Calls |visit| with each span of the first |size| bytes of |fd| that a
// rewrite must give new blocks: its holes, the blocks it shares with another
// file (a reflinked copy's, a snapshot's), those stored transformed
// (compressed), and those whose place is not known. Blocks still being
// allocated (delayed allocation) are reserved for the file already, and
// count as its own. Returns false when the kernel cannot say; |visit| may
// have been called by then.
template <typename Visit>
bool for_each_span_needing_blocks(int fd, std::uint64_t size, Visit visit) {
  constexpr std::uint32_t kCount = 128;
  alignas(struct fiemap) unsigned char
      buffer[sizeof(struct fiemap) + kCount * sizeof(struct fiemap_extent)];
  std::uint64_t from = 0;  // what lies below is accounted for
  const auto upto = [size](std::uint64_t at) { return at < size ? at : size; };
  while (from < size) {
    std::memset(buffer, 0, sizeof buffer);
    auto* map = new (buffer) struct fiemap;
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_extent_count = kCount;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
    const std::uint32_t got = map->fm_mapped_extents;
    if (got == 0) break;  // a hole up to the end
    for (std::uint32_t i = 0; i < got && i < kCount; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      const std::uint64_t begin = extent.fe_logical;
      const std::uint64_t end = begin + extent.fe_length;
      if (end <= from) return false;  // no progress: not to be trusted
      if (begin > from) visit(Span{from, upto(begin)});  // a hole
      const bool placed = (extent.fe_flags & FIEMAP_EXTENT_UNKNOWN) == 0 ||
                          (extent.fe_flags & FIEMAP_EXTENT_DELALLOC) != 0;
      const bool own =
          placed && (extent.fe_flags &
                     (FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_ENCODED)) == 0;
      const std::uint64_t start = begin > from ? begin : from;
      if (!own && start < size) visit(Span{start, upto(end)});
      from = end;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0 || from >= size) {
        if (from < size) visit(Span{from, size});  // a hole at the end
        return true;
      }
    }
  }
  if (from < size) visit(Span{from, size});
  return true;
}

// The bytes that rewriting all of |info|'s file fills where it has no blocks
// yet: its holes. st_blocks counts 512-byte units whatever the file system's
// block size, and blocks reserved for delayed allocation with them.
std::int64_t hole_bytes(const struct stat& info) {
  const auto size = static_cast<std::int64_t>(info.st_size);
  const std::int64_t allocated =
      static_cast<std::int64_t>(info.st_blocks) * 512;
  return size > allocated ? size - allocated : 0;
}

// The bytes that a rewrite of all of |fd| must newly allocate, |info| being
// its status and |overwrite| its file system's way. Where the blocks it
// shares cannot be told, every block may need a new one.
std::int64_t bytes_needing_blocks(int fd, const struct stat& info,
                                  Overwrite overwrite) {
  const auto size = static_cast<std::int64_t>(info.st_size);
  switch (overwrite) {
    case Overwrite::InPlace:
      return hole_bytes(info);
    case Overwrite::UnlessShared: {
      std::uint64_t bytes = 0;
      const bool told = for_each_span_needing_blocks(
          fd, static_cast<std::uint64_t>(size),
          [&bytes](Span span) { bytes += span.end - span.begin; });
      return told ? static_cast<std::int64_t>(bytes) : size;
    }
    case Overwrite::Anew:
      break;
  }
  return size;
}

// Reads the decimal number in the small file |path| (sysfs) into |*value|.
bool read_number_file(const char* path, std::uint64_t* value) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text;
}

// The room, in bytes, that the limits of the btrfs qgroup of |fd|'s
// subvolume leave, as sysfs shows them; -1 where none is set or nothing can
// be read (quotas off, no sysfs). A write is refused once what the qgroup
// refers to, or holds alone, and what is reserved for writes under way
// would pass its limit. Limits of the qgroups above it are not seen there.
std::int64_t btrfs_qgroup_room(int fd, std::uint64_t* subvolume) {
  struct btrfs_ioctl_fs_info_args system {};
  if (::ioctl(fd, BTRFS_IOC_FS_INFO, &system) != 0) return -1;
  // Asks only for the subvolume that holds the file, which needs no
  // privilege.
  struct btrfs_ioctl_ino_lookup_args lookup {};
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return -1;
  *subvolume = lookup.treeid;
  const unsigned char* id = system.fsid;
  char folder[128];
  const int length =
      std::snprintf(folder, sizeof folder,
                    "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                    "%02x%02x%02x%02x%02x%02x/qgroups/0_%llu/",
                    id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7],
                    id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                    id[15], static_cast<unsigned long long>(lookup.treeid));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof folder)
    return -1;
  const auto value = [&folder](const char* name, std::uint64_t* number) {
    char path[192];
    const int used = std::snprintf(path, sizeof path, "%s%s", folder, name);
    return used > 0 && static_cast<std::size_t>(used) < sizeof path &&
           read_number_file(path, number);
  };
  std::uint64_t flags = 0;
  if (!value("limit_flags", &flags)) return -1;
  std::uint64_t reserved = 0;
  for (const char* name :
       {"rsv_data", "rsv_meta_pertrans", "rsv_meta_prealloc"}) {
    std::uint64_t part = 0;
    if (!value(name, &part)) return -1;
    reserved += part;
  }
  const struct {
    std::uint64_t flag;
    const char* limit;
    const char* used;
  } kLimits[] = {
      {BTRFS_QGROUP_LIMIT_MAX_RFER, "max_referenced", "referenced"},
      {BTRFS_QGROUP_LIMIT_MAX_EXCL, "max_exclusive", "exclusive"},
  };
  std::int64_t room = -1;
  for (const auto& limit : kLimits) {
    std::uint64_t most = 0;
    std::uint64_t used = 0;
    if ((flags & limit.flag) == 0) continue;
    if (!value(limit.limit, &most) || !value(limit.used, &used)) return -1;
    const std::uint64_t taken = used + reserved;
    const auto left =
        static_cast<std::int64_t>(most > taken ? most - taken : 0);
    if (room < 0 || left < room) room = left;
  }
  return room;
}

// Adds to |*need| a pool for each quota that limits the blocks charged to
// |info|'s owner, group and project (quotactl_fd(2), Linux 5.14 and later),
// with the room it leaves; none where no limit is set or enforced, or none
// can be read. Reading another user's
// or group's quota, or a project's, needs CAP_SYS_ADMIN, and is skipped
// without it. Identity 0 is skipped too: XFS keeps the default limits for
// everyone else in its entry, and they do not bind it.
void add_quota_pools(int fd, const struct stat& info, RewriteNeed* need) {
#ifdef SYS_quotactl_fd
  const auto quotactl = [fd](int command, int type, unsigned id, void* data) {
    return ::syscall(SYS_quotactl_fd, fd, QCMD(command, type), id, data) == 0;
  };
  struct fs_quota_statv state {};
  state.qs_version = FS_QSTATV_VERSION1;
  if (!quotactl(Q_XGETQSTATV, USRQUOTA, 0, &state)) return;
  struct fsxattr attributes {};
  const unsigned project = ::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0
                               ? attributes.fsx_projid
                               : 0;
  const struct {
    int type;
    unsigned id;
    std::uint16_t enforced;
    std::uint32_t kind;
  } kQuotas[] = {
      {USRQUOTA, static_cast<unsigned>(info.st_uid), FS_QUOTA_UDQ_ENFD,
       kUserQuota},
      {GRPQUOTA, static_cast<unsigned>(info.st_gid), FS_QUOTA_GDQ_ENFD,
       kGroupQuota},
      {PRJQUOTA, project, FS_QUOTA_PDQ_ENFD, kProjectQuota},
  };
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (const auto& quota : kQuotas) {
    struct if_dqblk limits {};
    if (quota.id == 0 || (state.qs_flags & quota.enforced) == 0 ||
        !quotactl(Q_GETQUOTA, quota.type, quota.id, &limits))
      continue;
    std::int64_t room = -1;
    const std::uint64_t used = limits.dqb_curspace;
    // A soft limit binds once its grace time has run out.
    const bool soft_binds = limits.dqb_bsoftlimit != 0 &&
                            limits.dqb_btime != 0 && limits.dqb_btime <= now;
    for (const std::uint64_t blocks :
         {limits.dqb_bhardlimit, soft_binds ? limits.dqb_bsoftlimit : 0}) {
      if (blocks == 0) continue;
      const std::uint64_t most = blocks * QIF_DQBLKSIZE;
      const auto left =
          static_cast<std::int64_t>(most > used ? most - used : 0);
      if (room < 0 || left < room) room = left;
    }
    if (room >= 0)
      add_pool(need, quota.kind, static_cast<std::uint64_t>(info.st_dev),
               quota.id, room);
  }
#else
  (void)fd;
  (void)info;
  (void)need;  // no quotactl_fd in this system's headers
#endif
}

// How an attempt to give a span blocks of its own ended.
enum class Unshare {
  Done,         // done, or the system had no such blocks
  NoRoom,       // ENOSPC or EDQUOT: the content is as it was
  Unsupported,  // the file system does not do it: the rule's room holds
};

// Gives the file |fd| blocks of its own for |span|, in place of the blocks
// it shares and of its holes, without changing a byte: the rewrite then
// finds every block its own. XFS reserves, for each call, blocks for its
// whole range on top of those the copying takes, whether or not any are
// needed (a 100 MiB reflinked copy unshared in one call needed 200 MiB
// free), so the span goes a piece at a time, each needing little more than
// itself: in pieces of 128 KiB, 192 KiB more than the file at most, well
// within the margin.
Unshare unshare_span(int fd, Span span) {
  constexpr std::uint64_t kPiece = std::uint64_t{128} * 1024;
  for (std::uint64_t at = span.begin; at < span.end; at += kPiece) {
    const std::uint64_t length =
        span.end - at < kPiece ? span.end - at : kPiece;
    int result = -1;
    do {
      result = ::fallocate(fd, FALLOC_FL_UNSHARE_RANGE, static_cast<off_t>(at),
                           static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result == 0) continue;
    return errno == ENOSPC || errno == EDQUOT ? Unshare::NoRoom
                                              : Unshare::Unsupported;
  }
  return Unshare::Done;
}

// Unshares what a rewrite of all of |fd| would give new blocks: the spans
// FIEMAP names where blocks may be shared, else the whole file, which costs
// nothing where the system does not do it.
Unshare unshare_for_rewrite(int fd, std::uint64_t size, int taking) {
  if (taking == kTakeNothing) return Unshare::Done;  // none shared
  Unshare outcome = Unshare::Done;
  const auto unshare = [fd, &outcome](Span span) {
    if (outcome == Unshare::Done) outcome = unshare_span(fd, span);
  };
  if (taking == kUnshareSpans &&
      for_each_span_needing_blocks(fd, size, unshare))
    return outcome;
  if (outcome != Unshare::Done) return outcome;
  return unshare_span(fd, Span{0, size});
}

}  // namespace

void measure_rewrite(const FileHandle& file, RewriteNeed* need) {
  *need = RewriteNeed{};
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return;
  const auto size = static_cast<std::int64_t>(info.st_size);
  if (size <= 0) return;
  auto where = static_cast<std::uint64_t>(info.st_dev);
  struct statfs system {};
  // f_type is a signed int on some 32-bit targets; the magic is a bit
  // pattern. A type that cannot be read is none that is known.
  const std::uint32_t magic = ::fstatfs(file.fd, &system) == 0
                                  ? static_cast<std::uint32_t>(system.f_type)
                                  : 0;
  const Overwrite overwrite = overwrite_for(file.fd, magic);
  const std::int64_t fresh = bytes_needing_blocks(file.fd, info, overwrite);
  if (fresh == 0) return;
  // Where blocks are overwritten in place, filling a hole needs the hole.
  need->bytes =
      overwrite == Overwrite::InPlace ? fresh : fresh + rewrite_margin(fresh);
  need->taking = overwrite == Overwrite::InPlace        ? kTakeNothing
                 : overwrite == Overwrite::UnlessShared ? kUnshareSpans
                                                        : kUnshareWhole;
  std::uint64_t subvolume = 0;
  std::int64_t qgroup = -1;
  if (magic == kBtrfsMagic) {
    // Every subvolume of a btrfs has a device number of its own, but they
    // all draw on the one volume's free space.
    struct btrfs_ioctl_fs_info_args volume {};
    if (::ioctl(file.fd, BTRFS_IOC_FS_INFO, &volume) == 0) {
      std::memcpy(&where, volume.fsid, sizeof where);
      qgroup = btrfs_qgroup_room(file.fd, &subvolume);
    }
  }
  add_pool(need, kFreeSpace, where, 0, free_space(file));
  add_quota_pools(file.fd, info, need);
  if (qgroup >= 0) add_pool(need, kQgroup, where, subvolume, qgroup);
}

RoomOutcome take_room_for_rewrite(const FileHandle& file,
                                  const RewriteNeed& need) {
  if (need.taking == kTakeNothing) return RoomOutcome::Ready;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || info.st_size <= 0)
    return RoomOutcome::Ready;
  return unshare_for_rewrite(file.fd, static_cast<std::uint64_t>(info.st_size),
                             need.taking) == Unshare::NoRoom
             ? RoomOutcome::NoRoom
             : RoomOutcome::Ready;
}

void commit_freed_room(const FileHandle& file) {
  // A copy-on-write file system gives back the blocks a rewrite replaced
  // when its transaction commits, and syncfs() commits it.
  (void)::syncfs(file.fd);
}
