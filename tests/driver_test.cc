// The driver in process: the mode-number parser, the key table, the mapping
// of outcomes to messages and statuses, and whole runs with captured output.
#include "driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "key_table.h"
#include "mode_number.h"
#include "test_support.h"

namespace {

struct ModeCase {
  const char* text;
  std::int32_t mode;
};

const ModeCase kModeCases[] = {
    {"1", 1},
    {"   1", 1},
    {" \t\n\v\f\r1", 1},
    {"+1", 1},
    {"01", 1},
    {"1abc", 1},
    {"2", 2},
    {"3 4", 3},
    {"0", 0},
    {"", 0},
    {"abc", 0},
    {"+", 0},
    {"-", 0},
    {"+-1", 0},
    {"- 1", 0},
    {"\xC2\xA0"
     "1",
     0},  // a no-break space is not white space
    {"x1", 0},
    {"-1", -1},
    {"4", 4},
    {"-0", 0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"4294967297", INT32_MAX},  // would wrap to 1 if truncated to 32 bits
    {"99999999999999999999999999", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-99999999999999999999999999", INT32_MIN},
    {"00000000000000000000000003", 3},
};

TEST(ParseModeNumber, ReadsLeadingSignedDecimalWithSaturation) {
  for (const ModeCase& c : kModeCases) {
    EXPECT_EQ(parse_mode_number(c.text), c.mode) << "text: \"" << c.text << '"';
  }
}

TEST(ParseModeNumber, WideTextReadsTheSame) {
  for (const ModeCase& c : kModeCases) {
    std::wstring wide;
    for (const char* p = c.text; *p != '\0'; ++p)
      wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    EXPECT_EQ(parse_mode_number(wide.c_str()), c.mode)
        << "text: \"" << c.text << '"';
  }
  EXPECT_EQ(parse_mode_number(L"\u30002"), 0);  // ideographic space
  EXPECT_EQ(parse_mode_number(L"\uFF11"), 0);   // full-width digit one
}

TEST(KeyForMode, FixedTableWithDefault) {
  const struct {
    std::int32_t mode;
    std::uint8_t key;
  } cases[] = {{1, 0x3C},         {2, 0xC6},         {3, 0x71},
               {0, 0x9E},         {4, 0x9E},         {-1, 0x9E},
               {INT32_MIN, 0x9E}, {INT32_MAX, 0x9E}, {257, 0x9E}};
  for (const auto& c : cases)
    EXPECT_EQ(key_for_mode(c.mode), c.key) << "mode " << c.mode;
}

TEST(DriverOutcome, EachStatusHasOneMessageAndExitStatus) {
  const struct {
    DecodeStatus status;
    const char* message;
    int exit_status;
  } cases[] = {
      {DecodeStatus::Ok, nullptr, 0},
      {DecodeStatus::ReadOpenFailed, "File open error.\n", -1},
      {DecodeStatus::ReadFailed, "File read error.\n", -1},
      {DecodeStatus::FileTooLarge, "File too large.\n", -1},
      {DecodeStatus::OutOfMemory, "Out of memory.\n", -1},
      {DecodeStatus::WriteOpenFailed, "File open error. (write)\n", -2},
      {DecodeStatus::WriteFailedRestored, "File write error.\n", -2},
      {DecodeStatus::WriteFailedDamaged, "File write error. (file damaged)\n",
       -2},
  };
  for (const auto& c : cases) {
    const char* message = message_for(c.status);
    if (c.message == nullptr) {
      EXPECT_EQ(message, nullptr);
    } else {
      ASSERT_NE(message, nullptr);
      EXPECT_STREQ(message, c.message);
    }
    EXPECT_EQ(exit_status_for(c.status), c.exit_status) << c.message;
  }
}

// A whole run in this process, its standard output captured.
struct InProcessRun {
  int status;
  std::string out;
};

InProcessRun run_in_process(std::vector<fs::path::string_type> args) {
  std::vector<const NativeChar*> argv;
  static const fs::path::string_type kName = fs::path("dorv_dec").native();
  argv.push_back(kName.c_str());
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const int status =
      run_dorv_dec(static_cast<int>(args.size() + 1), argv.data());
  return {status, testing::internal::GetCapturedStdout()};
}

TEST(RunDorvDec, TooFewArgumentsPrintUsage) {
  TempDir dir;
  const fs::path file = dir / "data";
  write_file(file, "abc");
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
  EXPECT_TRUE(read_file(file) == xored(original, 0x71));
}

TEST(RunDorvDec, MissingFileIsAnOpenError) {
  TempDir dir;
  const InProcessRun run =
      run_in_process({(dir / "missing").native(), fs::path("2").native()});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "File open error.\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
