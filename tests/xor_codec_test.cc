// The codec: whole decodes of real files in a scratch directory.
#include "xor_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "key_table.h"
#include "test_support.h"
#include "xor_bytes.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Each test puts a file in its own scratch directory, runs the codec on it, and checks both the
// returned status and what is left on disk. Most tests call decode_file_in_place() as a whole. The
// load and store tests take the steps one at a time, opening for update, loading, XORing the
// buffer and storing, so that the file can be altered between the read and the write. Expected
// contents come from xored() or from the untouched original.
class CodecOnFiles : public testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order. This only forms a path; the file exists once a test writes it.
  fs::path file_ = dir_ / "data.bin";
};

TEST_F(CodecOnFiles, RewritesEveryByteValueWithoutTranslation) {
  // Includes 0x00, '\n', '\r' and 0x1A, which text-mode streams would alter.
  const std::string original = every_byte_value(4096 + 3, 0);
  for (const std::int32_t mode : {1, 2, 3, 0}) {
    write_file(file_, original);
    const std::uint8_t key = key_for_mode(mode);
    ASSERT_EQ(decode_file_in_place(file_, key), DecodeStatus::Ok);
    EXPECT_TRUE(read_file(file_) == xored(original, key)) << "mode " << mode;
    // XOR with the same key undoes itself (b ^ k ^ k == b), so a second decode must restore the
    // original.
    ASSERT_EQ(decode_file_in_place(file_, key), DecodeStatus::Ok);
    EXPECT_TRUE(read_file(file_) == original) << "mode " << mode;
  }
}

TEST_F(CodecOnFiles, EmptyFileStaysEmpty) {
  write_file(file_, "");
  EXPECT_EQ(decode_file_in_place(file_, 0x3C), DecodeStatus::Ok);
  EXPECT_EQ(fs::file_size(file_), 0U);
}

TEST_F(CodecOnFiles, LengthsAroundBufferAndVectorWidths) {
  // One below, at and one above 32, 128 and 65536 bytes, then 4 MiB and one byte more, so that a
  // tail skipped or handled twice shows up.
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
        std::size_t{127}, std::size_t{128}, std::size_t{129},
        std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
        std::size_t{4} << 20, (std::size_t{4} << 20) + 1}) {
    const std::string original = every_byte_value(length, 7);
    write_file(file_, original);
    ASSERT_EQ(decode_file_in_place(file_, 0xC6), DecodeStatus::Ok);
    const std::string got = read_file(file_);
    ASSERT_EQ(got.size(), length);
    EXPECT_TRUE(got == xored(original, 0xC6)) << "length " << length;
  }
}

TEST_F(CodecOnFiles, MissingFileIsReadOpenFailedAndNotCreated) {
  EXPECT_EQ(decode_file_in_place(file_, 0x3C), DecodeStatus::ReadOpenFailed);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(decode_file_in_place(fs::path(), 0x3C),
            DecodeStatus::ReadOpenFailed);
}

TEST_F(CodecOnFiles, DirectoryIsRefused) {
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(decode_file_in_place(dir_ / "sub", 0x3C),
            DecodeStatus::ReadOpenFailed);
}

// The file opened for update, as decode_file_in_place() opens it.
FileHandle open_for_update(const fs::path& path) {
  FileHandle file;
  // EXPECT, because a gtest ASSERT can't be used in a function that returns a value. After a
  // failure here the test still goes on with the returned handle.
  EXPECT_EQ(open_regular_file(path, FileAccess::Update, &file),
            OpenOutcome::Opened);
  return file;
}

TEST_F(CodecOnFiles, LoadFillsTheBufferAndStoreWritesItBack) {
  write_file(file_, "hello");
  FileHandle file = open_for_update(file_);
  FileBuffer buffer;
  ASSERT_EQ(load_whole_file(file, &buffer), DecodeStatus::Ok);
  ASSERT_EQ(buffer.length, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.bytes.get()), 5),
            "hello");
  xor_bytes(buffer.bytes.get(), 5, 0x01);
  // The store takes bytes that are already XORed, together with the key used on them. With 0x01,
  // 'h' (0x68) becomes 'i' (0x69), and "hello" becomes "idmmn".
  EXPECT_EQ(store_whole_file(file_, &file, &buffer, 0x01), DecodeStatus::Ok);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(read_file(file_), "idmmn");
}

// A file removed since the read is no longer the one its name gives. (Windows
// removes no file that is open, nor renames another over it.)
#ifndef _WIN32
TEST_F(CodecOnFiles, StoreNeverCreatesAVanishedFile) {
  write_file(file_, "hello");
  FileHandle file = open_for_update(file_);
  FileBuffer buffer;
  ASSERT_EQ(load_whole_file(file, &buffer), DecodeStatus::Ok);
  // On POSIX this removes only the name; the open handle still reaches the data. A store that
  // opened the path with creation allowed would bring the file back.
  fs::remove(file_);
  EXPECT_EQ(store_whole_file(file_, &file, &buffer, 0x01),
            DecodeStatus::FileChanged);
  EXPECT_FALSE(fs::exists(file_));
}
#endif

TEST_F(CodecOnFiles, StoreRefusesAFileChangedSinceItWasRead) {
  const std::string original = every_byte_value(5000, 1);
  const struct {
    const char* name;
    // Run between load and store, in the place of another program's edit.
    std::function<void(const fs::path&)> change;
    // What the file must hold after the refused store: the other program's version, with no
    // decoded bytes mixed in.
    std::function<std::string()> result;
  } cases[] = {
#ifndef _WIN32
      {"renamed over",
       [](const fs::path& file) {
         write_file(file.string() + ".new", "new");
         fs::rename(file.string() + ".new", file);
       },
       [] { return std::string("new"); }},
#endif
      {"written in place",
       [](const fs::path& file) {
         // A tick of the clock that stamps modification times later, as any
         // change by a person or another program would come.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         // Opening for both in and out does not truncate, so the file keeps its size and identity
         // and only its first byte is rewritten. The stream is flushed and closed when the lambda
         // returns, before the store begins.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.write("X", 1);
       },
       [&] {
         std::string edited = original;
         edited[0] = 'X';
         return edited;
       }},
      {"cut short", [](const fs::path& file) { fs::resize_file(file, 10); },
       [&] { return original.substr(0, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, original);
    FileHandle file = open_for_update(file_);
    FileBuffer buffer;
    ASSERT_EQ(load_whole_file(file, &buffer), DecodeStatus::Ok);
    xor_bytes(buffer.bytes.get(), 5000, 0x01);
    c.change(file_);
    EXPECT_EQ(store_whole_file(file_, &file, &buffer, 0x01),
              DecodeStatus::FileChanged);
    file = FileHandle();  // closed, as the codec's caller does
    EXPECT_TRUE(read_file(file_) == c.result());
  }
}

#ifndef _WIN32

TEST_F(CodecOnFiles, FifoIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open would hang here for want of a writer; the alarm ends
  // the test process instead, which fails the test.
  ::alarm(10);
  EXPECT_EQ(decode_file_in_place(fifo, 0x3C), DecodeStatus::ReadOpenFailed);
  ::alarm(0);
}

TEST_F(CodecOnFiles, SizeOfTwoGibibytesIsRefusedBeforeAnyAllocation) {
  write_file(file_, "");
  // 2^31 is 2147483648, one more than a signed 32-bit integer can hold.
  fs::resize_file(file_, std::uintmax_t{1} << 31);  // sparse: no data blocks
  EXPECT_EQ(decode_file_in_place(file_, 0x3C), DecodeStatus::FileTooLarge);
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, std::int64_t{1} << 31);
  // Blocks are usually counted in 512-byte units, so 64 allows about 32 KiB for the file system's
  // own use, while a full rewrite would take over four million.
  EXPECT_LT(info.st_blocks, 64) << "the sparse file was written to";
}

TEST_F(CodecOnFiles, RewriteKeepsInodeLinksAndModeBits) {
  const std::string original = every_byte_value(10000);
  write_file(file_, original);
  // A codec that wrote a new file and renamed it into place would leave this second name on the
  // old contents, with a different inode and a lower link count.
  const fs::path link = dir_ / "other-name";
  fs::create_hard_link(file_, link);
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  ASSERT_EQ(decode_file_in_place(file_, 0x9E), DecodeStatus::Ok);

  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2U);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_TRUE(read_file(link) == xored(original, 0x9E));
}

// Runs |body| in a child process that has given up root, if we are root, so
// that permission bits apply. Returns the child's exit code.
template <typename Body>
int in_unprivileged_child(Body body) {
  // Expectations that fail in the child would not reach the parent's test result, so the body
  // hands back its status as the exit code.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user ID is dropped, the process no longer has the right to
    // change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which no exit code can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CodecOnFiles, ReadOnlyFileIsWriteOpenFailedAndUnchanged) {
  if (const std::string why = why_no_other_user(); !why.empty())
    GTEST_SKIP() << why;
  const std::string original = every_byte_value(300);
  write_file(file_, original);
  // Reading is still allowed, so the failure must be reported as one of writing, not of reading.
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const int got = in_unprivileged_child(
      [&] { return static_cast<int>(decode_file_in_place(file_, 0x3C)); });
  EXPECT_EQ(got, static_cast<int>(DecodeStatus::WriteOpenFailed));
  EXPECT_TRUE(read_file(file_) == original);
}

TEST_F(CodecOnFiles, UnreadableFileIsReadOpenFailed) {
  if (const std::string why = why_no_other_user(); !why.empty())
    GTEST_SKIP() << why;
  write_file(file_, "secret");
  ASSERT_EQ(::chmod(file_.c_str(), 0200), 0);
  const int got = in_unprivileged_child(
      [&] { return static_cast<int>(decode_file_in_place(file_, 0x3C)); });
  EXPECT_EQ(got, static_cast<int>(DecodeStatus::ReadOpenFailed));
  // Gives the owner read permission again, without which the check below could not open the file
  // unless run as root.
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(read_file(file_), "secret");
}

#endif  // !_WIN32

}  // namespace
