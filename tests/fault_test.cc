// Fault injection at every step of a decode, on real files: each fault must
// give its exact message and status and leave the file either exactly as it
// was or, where the message admits damage, exactly as far rewritten as the
// fault allowed. Run against dorv_dec_faulty (see fault_injection.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include "test_support.h"

namespace {

constexpr std::uint8_t kKey = 0xC6;  // mode 2
constexpr std::size_t kLength = 3 * 4096 + 123;

enum class Content {
  Original,       // untouched, or put back exactly
  Decoded,        // wholly rewritten
  DecodedPrefix,  // the first |prefix| bytes rewritten, the rest original
  Renamed,        // the file renamed over the path, untouched: all 'N'
  Edited,         // the original with its first byte edited to 'E'
  DecodedEdited,  // wholly rewritten, then its first byte edited to 'E'
  Halved,         // the first half of the original
};

struct FaultCase {
  std::string fault;
  std::string message;
  int status;  // the exit status, or 128 + the signal that ended the run
  Content content;
  std::size_t prefix = 0;
};

int by_signal(int signal) { return 128 + signal; }

// |length| bytes that tell their offsets apart, where every_byte_value()'s
// repeat every 256 bytes: a read that goes on at the wrong offset, or into
// the wrong place of the buffer, cannot come back with the right bytes.
std::string offset_telling_bytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t at = static_cast<std::uint32_t>(i) * 2654435761U;
    bytes[i] = static_cast<char>(at >> 24);
  }
  return bytes;
}

const std::string n = std::to_string(kLength);
const std::string n_minus_1 = std::to_string(kLength - 1);
// What a rewrite needs where blocks may be written anew: the whole size and
// the margin for their metadata, 256 KiB and 1/128 of it (rewrite_space.h).
constexpr std::size_t kWhole = kLength + 256 * 1024 + kLength / 128;
const std::string whole = std::to_string(kWhole);
const std::string whole_minus_1 = std::to_string(kWhole - 1);

const FaultCase kCases[] = {
    {"", "", 0, Content::Decoded},
    // Reading: nothing may be written.
    {"fail:open_update,fail:open_read", kOpenError, -1, Content::Original},
    {"fail:size", kReadError, -1, Content::Original},
    {"fail:alloc", kOutOfMemory, -1, Content::Original},
    {"read_budget:0", kReadError, -1, Content::Original},
    {"read_budget:4096", kReadError, -1, Content::Original},
    {"read_budget:" + n_minus_1, kReadError, -1, Content::Original},
    // A file that cannot be opened for update is only read.
    {"fail:open_update", kWriteOpenError, -2, Content::Original},
    {"fail:open_update,fail:size", kReadError, -1, Content::Original},
    // A wait for another run's lock that fails: going on would mean going
    // on unlocked beside that run.
    {"fail:lock_wait", kWriteOpenError, -2, Content::Original},
    // Writing: the old content is put back and read back.
    {"write_budget:0", kWriteError, -2, Content::Original},
    {"write_budget:1", kWriteError, -2, Content::Original},
    {"write_budget:4096", kWriteError, -2, Content::Original},
    {"write_budget:" + n_minus_1, kWriteError, -2, Content::Original},
    // A failing write may have changed more than it reports: all that it
    // was given goes back.
    {"write_budget:0,overreach", kWriteError, -2, Content::Original},
    {"write_budget:4096,overreach", kWriteError, -2, Content::Original},
    // A close that fails after the flush: the file is read afresh, and only
    // what it then holds counts.
    {"fail:close_update", "", 0, Content::Decoded},
    {"fail:close_update,fail:open_read", kFileDamaged, -2, Content::Decoded},
    {"fail:close_update,fail:verify_read", kFileDamaged, -2, Content::Decoded},
    {"write_budget:4096,fail:close_update", kWriteError, -2, Content::Original},
    // The file read afresh must be the file that was written: another
    // program's copy of its bytes, renamed over the name, holds the same
    // content but says nothing of whether ours reached the device.
    {"fail:close_update,at_close:copy", kFileDamaged, -2, Content::Decoded},
    {"write_budget:4096,fail:close_update,at_close:copy", kFileDamaged, -2,
     Content::Original},
    // A restore that fails too must say so.
    {"write_budget:1,fail:restore_write", kFileDamaged, -2,
     Content::DecodedPrefix, 1},
    {"write_budget:4096,fail:restore_write", kFileDamaged, -2,
     Content::DecodedPrefix, 4096},
    {"write_budget:" + n_minus_1 + ",fail:restore_write", kFileDamaged, -2,
     Content::DecodedPrefix, kLength - 1},
    // When the read-back cannot be made, success cannot be claimed.
    {"write_budget:0,fail:verify_read", kFileDamaged, -2, Content::Original},
    {"write_budget:4096,fail:verify_read", kFileDamaged, -2, Content::Original},
    // Nor can a file be restored that could not be compared first.
    {"fail:sync,fail:compare_read", kFileDamaged, -2, Content::Decoded},
    // Nothing was stored, so the restore's failing writes change nothing.
    {"write_budget:0,fail:restore_write", kWriteError, -2, Content::Original},
    // A flush the device refuses is a failed write.
    {"fail:sync", kWriteError, -2, Content::Original},
    {"fail:sync,fail:restore_sync", kFileDamaged, -2, Content::Original},
    // A termination signal: before the rewrite the run just ends; during it
    // the old content goes back first. Either way the run ends by that
    // signal. One that comes after the flush, with the rewrite settled, is
    // too late to undo it: the run reports what it did.
    {"raise:read:TERM", "", by_signal(SIGTERM), Content::Original},
    {"raise:open_update:INT", "", by_signal(SIGINT), Content::Original},
    {"raise:check:HUP", "", by_signal(SIGHUP), Content::Original},
    {"write_chunk:4096,raise:write1:TERM", "", by_signal(SIGTERM),
     Content::Original},
    {"write_chunk:4096,raise:write3:HUP", "", by_signal(SIGHUP),
     Content::Original},
    {"raise:write1:INT", "", by_signal(SIGINT), Content::Original},
    {"raise:sync:QUIT", "", by_signal(SIGQUIT), Content::Original},
    {"raise:close:TERM", "", 0, Content::Decoded},
    // A second signal cannot cut the restore short.
    {"write_chunk:4096,raise:write2:TERM,raise:restore:TERM", "",
     by_signal(SIGTERM), Content::Original},
    // A signal during another outcome ends the run by it too, after that
    // outcome's message.
    {"write_budget:4096,raise:restore:TERM", kWriteError, by_signal(SIGTERM),
     Content::Original},
    {"read_budget:4096,raise:read:INT", kReadError, by_signal(SIGINT),
     Content::Original},
    {"change:edit,raise:check:TERM", kFileChanged, by_signal(SIGTERM),
     Content::Edited},
    // A restore that cannot be confirmed says so, and the exit status says
    // so too, whatever signal came: a caller that reads only the status must
    // not take it for a file left as it was.
    {"write_chunk:4096,raise:write2:INT,fail:restore_write", kFileDamaged, -2,
     Content::DecodedPrefix, 8192},
    {"raise:write1:TERM,fail:restore_write", kFileDamaged, -2,
     Content::Decoded},
    // The same for a failed write whose restore fails, and for a close that
    // fails with nothing to confirm the rewrite, each with a signal that
    // came once the outcome was under way.
    {"write_budget:4096,fail:restore_write,raise:restore:TERM", kFileDamaged,
     -2, Content::DecodedPrefix, 4096},
    {"fail:close_update,fail:open_read,raise:close:HUP", kFileDamaged, -2,
     Content::Decoded},
    // Any signal that would end the process is held back alike.
    {"raise:sync:USR1", "", by_signal(SIGUSR1), Content::Original},
    {"write_chunk:4096,raise:write2:ALRM", "", by_signal(SIGALRM),
     Content::Original},
    // Another program changed the file between the read and the rewrite:
    // its change stands, nothing of ours is written. The change time shows
    // an edit that put the modification time back.
    {"change:rename", kFileChanged, -2, Content::Renamed},
    {"change:edit", kFileChanged, -2, Content::Edited},
    {"change:edit_keep_time", kFileChanged, -2, Content::Edited},
    {"change:truncate", kFileChanged, -2, Content::Halved},
    // Another program changed the file during the rewrite's flush, before it
    // could be undone: its change is not written over.
    {"fail:sync,during_sync:edit", kFileDamaged, -2, Content::DecodedEdited},
    {"raise:sync:TERM,during_sync:edit", kFileDamaged, -2,
     Content::DecodedEdited},
    {"fail:sync,during_sync:rename", kFileDamaged, -2, Content::Renamed},
    // Free space is checked only where the rewrite needs new blocks (see
    // the sparse-file test below): where the file system is known to
    // overwrite in place, a dense file needs none. The type that fstatfs()
    // reports decides, whatever the test's own scratch directory is on
    // (an overlayfs in a container, say): ext2/3/4, tmpfs, vfat and exFAT
    // fill only holes, and this file has none; every other type needs the
    // whole size and the margin free.
    {"fs_type:0xEF53,free_space:0", "", 0, Content::Decoded},
    {"fs_type:0x01021994,free_space:0", "", 0, Content::Decoded},
    {"fs_type:0x4D44,free_space:0", "", 0, Content::Decoded},
    {"fs_type:0x2011BAB0,free_space:0", "", 0, Content::Decoded},
    {"fs_type:0x2FC12FC1,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // ZFS
    {"fs_type:0x2FC12FC1,free_space:" + whole, "", 0, Content::Decoded},
    {"fs_type:0xCA451A4E,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // bcachefs
    {"fs_type:0xCA451A4E,free_space:" + whole, "", 0, Content::Decoded},
    {"fs_type:0x794C7630,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // overlayfs
    {"fs_type:0x65735546,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // FUSE
    {"fs_type:0x6969,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // NFS
    {"fs_type:0xFF534D42,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // CIFS
    {"fs_type:0xFE534D42,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // SMB2
    {"fs_type:0x517B,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // SMB
    {"fs_type:0xF15F,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // ecryptfs
    {"fs_type:0x12345678,free_space:" + whole_minus_1, kWriteError, -2,
     Content::Original},  // a type nobody knows
    {"fs_type:0x12345678,free_space:" + whole, "", 0, Content::Decoded},
    // Reads that stop short, each at the end of a piece of 4096 bytes (or
    // at an odd count), as the file layer's pieces end: every read goes on
    // from where the last one stopped, into the right place of the buffer,
    // in the load, the comparison before a restore, the read-back after it
    // and the check after a failing close.
    {"read_chunk:4096", "", 0, Content::Decoded},
    {"read_chunk:1000", "", 0, Content::Decoded},
    {"read_chunk:4096,write_budget:" + n_minus_1, kWriteError, -2,
     Content::Original},
    {"read_chunk:4096,fail:close_update", "", 0, Content::Decoded},
};

TEST(FaultInjection, EveryStepFailsTruthfullyAndLosesNothing) {
  const std::string original = offset_telling_bytes(kLength);
  const std::string decoded = xored(original, kKey);
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE("fault: " + c.fault);
    TempDir dir;
    const fs::path file = dir / "data.bin";
    write_file(file, original);
    RunOptions options;
    options.program = DORV_DEC_FAULTY_EXE;
    if (!c.fault.empty()) options.environment = {"DORV_DEC_FAULT=" + c.fault};

    const RunResult result = run_tool({file, "2"}, options);

    expect_run(result, c.message, c.status);
    EXPECT_EQ(result.signal, c.status > 128 ? c.status - 128 : 0);
    std::string want;
    switch (c.content) {
      case Content::Original:
        want = original;
        break;
      case Content::Decoded:
        want = decoded;
        break;
      case Content::DecodedPrefix:
        want = decoded.substr(0, c.prefix) + original.substr(c.prefix);
        break;
      case Content::Renamed:
        want = std::string(kLength, 'N');
        break;
      case Content::Edited:
        want = original;
        want[0] = 'E';
        break;
      case Content::DecodedEdited:
        want = decoded;
        want[0] = 'E';
        break;
      case Content::Halved:
        want = original.substr(0, kLength / 2);
        break;
    }
    const std::string got = read_file(file);
    EXPECT_TRUE(got == want) << "the file's bytes are not what they must be";
  }
}

// A file with a hole needs new blocks to be rewritten: with too little space
// for them nothing is written, and with enough it is decoded.
TEST(FaultInjection, SparseFileIsRewrittenOnlyWhenItsHolesFit) {
  const std::string head = every_byte_value(4096, 5);
  const std::string original = head + std::string(1 << 20, '\0');
  for (const bool fits : {false, true}) {
    SCOPED_TRACE(fits ? "room for the holes" : "no room for the holes");
    TempDir dir;
    const fs::path file = dir / "sparse.bin";
    write_file(file, head);
    fs::resize_file(file, original.size());
    RunOptions options;
    options.program = DORV_DEC_FAULTY_EXE;
    options.environment = {"DORV_DEC_FAULT=free_space:" +
                           std::to_string(fits ? 1 << 21 : (1 << 20) - 1)};
    const RunResult result = run_tool({file, "2"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string(kBannerLine) + (fits ? "" : kWriteError));
    EXPECT_EQ(result.exit_code, reported_exit(fits ? 0 : -2));
    EXPECT_TRUE(read_file(file) == (fits ? xored(original, kKey) : original));
  }
}

// Where blocks are overwritten in place, filling the holes needs the holes
// and nothing more: no margin for new blocks' records, which such a file
// system does not write anew. The holes are what the file's blocks do not
// cover, as the system counts them.
TEST(FaultInjection, InPlaceSystemsNeedExactlyTheHoles) {
  const std::string head = every_byte_value(4096, 5);
  const std::string original = head + std::string(1 << 20, '\0');
  for (const std::int64_t short_by : {std::int64_t{1}, std::int64_t{0}}) {
    SCOPED_TRACE(short_by == 0 ? "the holes free" : "one byte less free");
    TempDir dir;
    const fs::path file = dir / "sparse.bin";
    write_file(file, head);
    fs::resize_file(file, original.size());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    const std::int64_t holes = static_cast<std::int64_t>(info.st_size) -
                               static_cast<std::int64_t>(info.st_blocks) * 512;
    ASSERT_GT(holes, 0) << "the scratch file system filled the hole";
    RunOptions options;
    options.program = DORV_DEC_FAULTY_EXE;
    options.environment = {"DORV_DEC_FAULT=fs_type:0xEF53,free_space:" +
                           std::to_string(holes - short_by)};
    const RunResult result = run_tool({file, "2"}, options);
    const bool fits = short_by == 0;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string(kBannerLine) + (fits ? "" : kWriteError));
    EXPECT_EQ(result.exit_code, reported_exit(fits ? 0 : -2));
    EXPECT_TRUE(read_file(file) == (fits ? xored(original, kKey) : original));
  }
}

// The kernel's own file-size limit, with SIGXFSZ at its default as a shell
// leaves it: the real tool must survive it and put the old content back.
TEST(FaultInjection, KernelFileSizeLimitIsAFailedWriteUndone) {
  const std::string original = every_byte_value(256 * 1024, 9);
  for (const std::int64_t limit :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{4096},
        std::int64_t{100 * 1024 + 1}, std::int64_t{256 * 1024 - 1}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    TempDir dir;
    const fs::path file = dir / "data.bin";
    write_file(file, original);
    RunOptions options;
    options.file_size_limit = limit;
    const RunResult result = run_tool({file, "2"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string(kBannerLine) + kWriteError);
    EXPECT_EQ(result.exit_code, reported_exit(-2));
    EXPECT_TRUE(read_file(file) == original);
  }
}

// The largest file the tool takes, 2147483647 bytes, is not refused for its
// size: with no buffer to be had for it, the run is out of memory. One byte
// more is too large, and is refused before any buffer is asked for. Sparse,
// so that no gigabytes are written, and the buffer fails at once, so that
// none are read.
TEST(FaultInjection, LargestFileIsTakenUpToItsBuffer) {
  const struct {
    std::uintmax_t size;
    std::string message;
  } cases[] = {{2147483647, kOutOfMemory}, {2147483648, kTooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    TempDir dir;
    const fs::path file = dir / "largest.bin";
    write_file(file, "");
    fs::resize_file(file, c.size);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    RunOptions options;
    options.program = DORV_DEC_FAULTY_EXE;
    options.environment = {"DORV_DEC_FAULT=fail:alloc"};
    const RunResult result = run_tool({file, "2"}, options);
    expect_run(result, c.message, -1);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "something was written";
  }
}

}  // namespace
