// The real binary on every kind of path a user may hand it: each must give
// its exact message and status and leave the file system as it must be.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "test_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1

struct Scene {
  TempDir dir;
  std::string original = every_byte_value(9000, 5);
  fs::path file = dir / "data.bin";
  int socket_fd = -1;
  ~Scene() {
    if (socket_fd >= 0) ::close(socket_fd);
  }
};

struct stat stat_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info;
}

struct PathCase {
  const char* kind;
  // Makes the scene; returns the argument to pass and may set the options.
  std::function<std::string(Scene&, RunOptions&)> setup;
  const char* message;
  int status;
  // Checks the file system afterwards.
  std::function<void(Scene&)> check;
};

void expect_original(Scene& s) { EXPECT_TRUE(read_file(s.file) == s.original); }
void expect_decoded(Scene& s) {
  EXPECT_TRUE(read_file(s.file) == xored(s.original, kKey));
}

const char kOpen[] = "File open error.\n";
const char kWriteOpen[] = "File open error. (write)\n";

std::string make_file(Scene& s, const fs::path& p) {
  write_file(p, s.original);
  s.file = p;
  return p.string();
}

// A file with |mode| that the run reaches as the unprivileged user.
std::string make_unprivileged_file(Scene& s, RunOptions& o, mode_t mode) {
  make_file(s, s.file);
  EXPECT_EQ(::chmod(s.file.c_str(), mode), 0);
  o.unprivileged = true;
  return s.file.string();
}

const char kTooLarge[] = "File too large.\n";
constexpr std::uintmax_t kHugeLength = std::uintmax_t{1} << 31;

// A sparse file of 2 GiB, its first bytes the scene's content.
std::string make_huge_file(Scene& s) {
  make_file(s, s.file);
  fs::resize_file(s.file, kHugeLength);
  return s.file.string();
}

void expect_huge_file(Scene& s) {
  EXPECT_EQ(fs::file_size(s.file), kHugeLength);
  std::ifstream in(s.file, std::ios::binary);
  std::string head(s.original.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_TRUE(head == s.original);
}

const PathCase kCases[] = {
    {"missing file",
     [](Scene& s, RunOptions&) { return (s.dir / "missing").string(); }, kOpen,
     -1, [](Scene& s) { EXPECT_FALSE(fs::exists(s.dir / "missing")); }},
    {"empty path", [](Scene&, RunOptions&) { return std::string(); }, kOpen, -1,
     [](Scene&) {}},
    {"name longer than the system allows",
     [](Scene& s, RunOptions&) {
       return (s.dir / std::string(300, 'n')).string();
     },
     kOpen, -1, [](Scene&) {}},
    {"path longer than the system allows",
     [](Scene& s, RunOptions&) {
       std::string p = s.dir.path().string();
       while (p.size() < 5000) p += "/x";
       return p;
     },
     kOpen, -1, [](Scene&) {}},
    {"directory",
     [](Scene& s, RunOptions&) {
       fs::create_directory(s.dir / "sub");
       return (s.dir / "sub").string();
     },
     kOpen, -1, [](Scene& s) { EXPECT_TRUE(fs::is_directory(s.dir / "sub")); }},
    {"FIFO (must not wait for a writer)",
     [](Scene& s, RunOptions& o) {
       EXPECT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0666), 0);
       o.timeout_seconds = 10;
       return (s.dir / "fifo").string();
     },
     kOpen, -1, [](Scene& s) { EXPECT_TRUE(fs::is_fifo(s.dir / "fifo")); }},
    {"socket",
     [](Scene& s, RunOptions&) {
       const fs::path p = s.dir / "socket";
       s.socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       p.string().copy(address.sun_path, sizeof address.sun_path - 1);
       EXPECT_EQ(::bind(s.socket_fd, reinterpret_cast<sockaddr*>(&address),
                        sizeof address),
                 0);
       return p.string();
     },
     kOpen, -1, [](Scene& s) { EXPECT_TRUE(fs::is_socket(s.dir / "socket")); }},
    {"character device",
     [](Scene&, RunOptions&) { return std::string("/dev/zero"); }, kOpen, -1,
     [](Scene&) {}},
    {"dangling symbolic link",
     [](Scene& s, RunOptions&) {
       fs::create_symlink(s.dir / "nowhere", s.dir / "dangling");
       return (s.dir / "dangling").string();
     },
     kOpen, -1,
     [](Scene& s) {
       EXPECT_TRUE(fs::is_symlink(s.dir / "dangling"));
       EXPECT_FALSE(fs::exists(s.dir / "nowhere"));
     }},
    {"symbolic link to a file",
     [](Scene& s, RunOptions&) {
       make_file(s, s.dir / "target.bin");
       fs::create_symlink(s.file, s.dir / "link");
       return (s.dir / "link").string();
     },
     "", 0,
     [](Scene& s) {
       expect_decoded(s);
       EXPECT_TRUE(fs::is_symlink(s.dir / "link"));
     }},
    {"hard-linked file",
     [](Scene& s, RunOptions&) {
       make_file(s, s.dir / "one.bin");
       fs::create_hard_link(s.file, s.dir / "two.bin");
       return s.file.string();
     },
     "", 0,
     [](Scene& s) {
       expect_decoded(s);
       EXPECT_TRUE(read_file(s.dir / "two.bin") == xored(s.original, kKey));
       EXPECT_EQ(stat_of(s.file).st_ino, stat_of(s.dir / "two.bin").st_ino);
       EXPECT_EQ(stat_of(s.file).st_nlink, 2U);
     }},
    {"owner and mode bits",
     [](Scene& s, RunOptions&) {
       make_file(s, s.file);
       if (running_as_root()) {
         EXPECT_EQ(::chown(s.file.c_str(), 4321, 4322), 0);
       }
       EXPECT_EQ(::chmod(s.file.c_str(), 0604), 0);
       return s.file.string();
     },
     "", 0,
     [](Scene& s) {
       expect_decoded(s);
       const struct stat info = stat_of(s.file);
       EXPECT_EQ(info.st_mode & 07777, 0604U);
       if (running_as_root()) {
         EXPECT_EQ(info.st_uid, 4321U);
         EXPECT_EQ(info.st_gid, 4322U);
       }
     }},
    {"writable file in a read-only directory, unprivileged",
     [](Scene& s, RunOptions& o) {
       const fs::path sub = s.dir / "locked";
       fs::create_directory(sub);
       make_file(s, sub / "data.bin");
       EXPECT_EQ(::chmod(s.file.c_str(), 0666), 0);
       EXPECT_EQ(::chmod(sub.c_str(), 0555), 0);
       o.unprivileged = true;
       return s.file.string();
     },
     "", 0, expect_decoded},
    {"read-only file, unprivileged",
     [](Scene& s, RunOptions& o) { return make_unprivileged_file(s, o, 0444); },
     kWriteOpen, -2, expect_original},
    {"unreadable file, unprivileged",
     [](Scene& s, RunOptions& o) { return make_unprivileged_file(s, o, 0222); },
     kOpen, -1,
     [](Scene& s) {
       EXPECT_EQ(::chmod(s.file.c_str(), 0644), 0);
       expect_original(s);
     }},
    {"file with no permission bits, unprivileged",
     [](Scene& s, RunOptions& o) { return make_unprivileged_file(s, o, 0); },
     kOpen, -1,
     [](Scene& s) {
       EXPECT_EQ(::chmod(s.file.c_str(), 0644), 0);
       expect_original(s);
     }},
    {"empty file",
     [](Scene& s, RunOptions&) {
       s.original.clear();
       return make_file(s, s.file);
     },
     "", 0, [](Scene& s) { EXPECT_EQ(read_file(s.file), ""); }},
    // Sparse, so that they cost no space; refused before any memory is asked
    // for, whether or not they could be written.
    {"file too large", [](Scene& s, RunOptions&) { return make_huge_file(s); },
     kTooLarge, -1, expect_huge_file},
    {"read-only file too large, unprivileged",
     [](Scene& s, RunOptions& o) {
       make_huge_file(s);
       EXPECT_EQ(::chmod(s.file.c_str(), 0444), 0);
       o.unprivileged = true;
       return s.file.string();
     },
     kTooLarge, -1, expect_huge_file},
    {"file in a directory the user cannot enter, unprivileged",
     [](Scene& s, RunOptions& o) {
       const fs::path sub = s.dir / "closed";
       fs::create_directory(sub);
       make_file(s, sub / "data.bin");
       EXPECT_EQ(::chmod(sub.c_str(), 0700), 0);
       o.unprivileged = true;
       return s.file.string();
     },
     kOpen, -1, expect_original},
    {"name with spaces",
     [](Scene& s, RunOptions&) {
       return make_file(s, s.dir / "my data file .bin");
     },
     "", 0, expect_decoded},
    {"name with a leading dash",
     [](Scene& s, RunOptions& o) {
       make_file(s, s.dir / "-data.bin");
       o.working_directory = s.dir.path();
       return std::string("-data.bin");
     },
     "", 0, expect_decoded},
    {"name with non-ASCII characters",
     [](Scene& s, RunOptions&) {
       return make_file(s, s.dir /
                               "donn\xC3\xA9"
                               "es-\xE6\x97\xA5\xE6\x9C\xAC.bin");
     },
     "", 0, expect_decoded},
};

TEST(PathKinds, EachKindGetsItsOutcomeAndNothingElseChanges) {
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.kind);
    Scene scene;
    RunOptions options;
    const std::string argument = c.setup(scene, options);
    const RunResult result = run_tool({argument, "1"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kBannerLine + std::string(c.message));
    EXPECT_EQ(result.exit_code, reported_exit(c.status));
    c.check(scene);
  }
}

}  // namespace
