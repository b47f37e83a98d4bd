// The drop target's batch, run as the real program on real trees: every file
// reached exactly once, however many names reach it (a folder with its own
// files and subfolders, hard links, a link to a folder of the tree, a folder
// by two paths), links inside a tree left alone, and nothing of the
// program's own folder decoded, whatever name reaches it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr std::uint8_t kKey = 0x3C;  // mode 1

const char kProgramFolderLine[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
const char kHiddenLine[] =
    "Left alone: 2 hidden or system files and folders.\n";
const char kLinksLine[] = "Left alone: 2 links inside folders, not followed.\n";

// A program folder with the drop target of mode 1 in it, and beside it a
// tree of data:
//   data/a.dat, data/sub/b.dat, data/sub/deeper/c.dat
//   data/sub/a again.dat     a hard link of data/a.dat
//   data/sub/up              a symbolic link to data: a loop
//   data/sub/b link.dat      a symbolic link to data/sub/b.dat
//   data/.thumbs, data/.hidden/d.dat   hidden, left alone
//   data alias               a symbolic link to data
//   programs alias           a symbolic link to programs
//   tool again               a hard link of the drop target
class Tree {
 public:
  Tree() {
    fs::create_directories(dir_ / "programs");
    fs::copy_file(tool_path().parent_path() / "decode_mode_1", program());
    fs::copy_file(tool_path().parent_path() / "dorv_dec_batch",
                  dir_ / "programs/dorv_dec_batch");
    for (const char* folder : {"data/sub/deeper", "data/.hidden"})
      fs::create_directories(dir_ / folder);
    unsigned first = 0;
    for (const char* file :
         {"data/a.dat", "data/sub/b.dat", "data/sub/deeper/c.dat",
          "data/.thumbs", "data/.hidden/d.dat"}) {
      originals_[file] = every_byte_value(1000 + first, first);
      write_file(dir_ / file, originals_[file]);
      first += 7;
    }
    fs::create_hard_link(dir_ / "data/a.dat", dir_ / "data/sub/a again.dat");
    fs::create_directory_symlink("..", dir_ / "data/sub/up");
    fs::create_symlink("b.dat", dir_ / "data/sub/b link.dat");
    fs::create_directory_symlink("data", dir_ / "data alias");
    fs::create_directory_symlink("programs", dir_ / "programs alias");
    fs::create_hard_link(program(), dir_ / "tool again");
    program_bytes_ = read_file(program());
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path operator/(const char* name) const { return dir_ / name; }
  fs::path program() const { return dir_ / "programs/decode_mode_1"; }

  // Fails unless the files named in |decoded| are XORed with the key once
  // and every other file and the program folder are as they were.
  void expect_decoded(const std::vector<std::string>& decoded) const {
    for (const auto& [file, original] : originals_) {
      const bool once = std::ranges::find(decoded, file) != decoded.end();
      EXPECT_TRUE(read_file(dir_ / file) ==
                  (once ? xored(original, kKey) : original))
          << file << (once ? " is not decoded once" : " changed");
    }
    EXPECT_TRUE(read_file(program()) == program_bytes_)
        << "the program folder changed";
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> originals_;
  std::string program_bytes_;
};

struct DropCase {
  const char* name;
  std::vector<const char*> dropped;
  // The lines expected before the summary, each with "@" for the path of
  // the tree.
  std::vector<std::string> lines;
  std::vector<std::string> decoded;
};

const std::vector<std::string> kEveryVisible = {"data/a.dat", "data/sub/b.dat",
                                                "data/sub/deeper/c.dat"};

const DropCase kDropCases[] = {
    {"a folder", {"data"}, {kHiddenLine, kLinksLine}, kEveryVisible},
    {"a folder with its own file and its subfolder, either way round",
     {"data/sub/deeper/c.dat", "data", "data/a.dat", "data/sub"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"a subfolder, then its folder",
     {"data/sub", "data"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"two hard links of one file",
     {"data/a.dat", "data/sub/a again.dat"},
     {},
     {"data/a.dat"}},
    {"a file and a link to it, given",
     {"data/sub/b link.dat", "data/sub/b.dat"},
     {},
     {"data/sub/b.dat"}},
    {"a link in the tree to its own folder, given itself",
     {"data/sub/up"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"one folder by two paths",
     {"data alias", "data"},
     {kHiddenLine, kLinksLine},
     kEveryVisible},
    {"a hidden folder given itself",
     {"data/.hidden"},
     {},
     {"data/.hidden/d.dat"}},
    {"the program folder, by its name, by a link and a hard link of its "
     "program",
     {"programs", "programs alias", "tool again", "programs/decode_mode_1",
      "data/a.dat"},
     {std::string("@/programs") + kProgramFolderLine},
     {"data/a.dat"}},
    {"the program folder by a link first",
     {"programs alias", "programs"},
     {std::string("@/programs alias") + kProgramFolderLine},
     {}},
};

// The two programs on the batch: the drop target, and dorv_dec_batch with
// mode 1 and several files at once, each from the program folder.
struct FrontEnd {
  const char* name;
  const char* program;
  std::vector<fs::path> arguments;  // before the names
};

const FrontEnd kFrontEnds[] = {
    {"the drop target", "programs/decode_mode_1", {}},
    {"dorv_dec_batch -j 3", "programs/dorv_dec_batch", {"-j", "3", "1"}},
};

// Runs |front_end| of |tree| on |names|.
RunResult run_batch(const Tree& tree, const FrontEnd& front_end,
                    const std::vector<fs::path>& names) {
  RunOptions options;
  options.program = tree / front_end.program;
  std::vector<fs::path> arguments = front_end.arguments;
  arguments.insert(arguments.end(), names.begin(), names.end());
  return run_tool(arguments, options);
}

// Every line of |lines| with "@" at its start replaced by |root|.
std::string joined(const std::vector<std::string>& lines,
                   const fs::path& root) {
  std::string text;
  for (const std::string& line : lines)
    text += line.starts_with('@') ? root.string() + line.substr(1) : line;
  return text;
}

TEST(FileBatch, EveryFileReachedIsDecodedOnce) {
  for (const FrontEnd& front_end : kFrontEnds) {
    for (const DropCase& c : kDropCases) {
      SCOPED_TRACE(std::string(front_end.name) + ": " + c.name);
      const Tree tree;
      std::vector<fs::path> names;
      for (const char* name : c.dropped) names.push_back(tree / name);
      const RunResult result = run_batch(tree, front_end, names);
      EXPECT_EQ(result.out, joined(c.lines, tree.root()) +
                                std::to_string(c.decoded.size()) +
                                " decoded, 0 not decoded.\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_code, 0);
      tree.expect_decoded(c.decoded);
    }
  }
}

// A file that is not decoded gets the tool's own message and status 1; the
// files around it are decoded all the same, and a name of nothing is one
// file not decoded.
TEST(FileBatch, FilesNotDecodedAreListedWithTheToolsMessage) {
  for (const FrontEnd& front_end : kFrontEnds) {
    SCOPED_TRACE(front_end.name);
    const Tree tree;
    const RunResult result = run_batch(
        tree, front_end,
        {tree / "data/sub", tree / "missing.dat", tree / "data/a.dat"});
    EXPECT_EQ(result.out, (tree / "missing.dat").string() +
                              ": File open error.\n" + kLinksLine +
                              "3 decoded, 1 not decoded.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    tree.expect_decoded(kEveryVisible);
  }
}

TEST(FileBatch, NoNamesSaysHowToUseIt) {
  const Tree tree;
  RunOptions options;
  options.program = tree.program();
  const RunResult result = run_tool({}, options);
  EXPECT_EQ(result.out,
            "Drop files or folders onto this program to decode them with "
            "mode 1.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
  tree.expect_decoded({});
}

}  // namespace
