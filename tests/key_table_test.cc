// The key table: three modes with keys of their own, every other mode
// number the default key.
#include "key_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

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

}  // namespace
