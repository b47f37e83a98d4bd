// The driver in process: whole runs with their output captured.
#include "driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A whole run in this process, its standard output captured.
struct InProcessRun {
  int status;
  std::string out;
};

// Builds an argv as main() would get it: the program's name, the arguments, then a null pointer
// that argc leaves out. Two arguments give argc 3 and four pointers.
InProcessRun run_in_process(std::vector<fs::path::string_type> args) {
  std::vector<const NativeChar*> argv;
  static const fs::path::string_type kName = fs::path("dorv_dec").native();
  argv.push_back(kName.c_str());
  // These pointers borrow from |args|, which must stay unchanged until the run returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // Googletest allows one capture of standard output at a time, so this needs the matching
  // GetCapturedStdout() below before the next run.
  testing::internal::CaptureStdout();
  const int status =
      run_dorv_dec(static_cast<int>(args.size() + 1), argv.data());
  return {status, testing::internal::GetCapturedStdout()};
}

TEST(RunDorvDec, TooFewArgumentsPrintUsage) {
  TempDir dir;
  const fs::path file = dir / "data";
  write_file(file, "abc");
  // argc is 1, then 2: a file without a mode is still too few.
  for (const auto& args : {std::vector<fs::path::string_type>{},
                           std::vector<fs::path::string_type>{file.native()}}) {
    const InProcessRun run = run_in_process(args);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out,
              std::string(kBannerLine) + "usage: dorv_dec <filename> <num>\n");
  }
  EXPECT_EQ(read_file(file), "abc");
}

TEST(RunDorvDec, DecodesWithTheModesKeyAndPrintsOnlyTheBanner) {
  TempDir dir;
  const fs::path file = dir / "data";
  const std::string original = every_byte_value(1000);
  write_file(file, original);
  const InProcessRun run =
      run_in_process({file.native(), fs::path("3").native()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBannerLine);
  // Comparing inside EXPECT_TRUE keeps 1000 raw bytes out of a failure's message.
  EXPECT_TRUE(read_file(file) == xored(original, 0x71));
}

TEST(RunDorvDec, MissingFileIsAnOpenError) {
  TempDir dir;
  const InProcessRun run =
      run_in_process({(dir / "missing").native(), fs::path("2").native()});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "File open error.\n");
  // The failed open must not leave a new, empty file behind.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
