// The mode number: read as a signed decimal from the start of the text, the
// rest ignored, saturating at the 32-bit limits, alike for wide text.
#include "mode_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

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

}  // namespace
