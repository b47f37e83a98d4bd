// Each outcome of a decode: its one message line, the tool's exit status,
// and whether it says the file was left damaged.
#include "decode_outcome.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeOutcome, EachStatusHasOneMessageAndExitStatus) {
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
      {DecodeStatus::FileChanged, "File changed during decode.\n", -2},
      // The signal that ends the run reports it, with no line of its own.
      {DecodeStatus::Interrupted, nullptr, -2},
      {DecodeStatus::InterruptedDamaged, "File write error. (file damaged)\n",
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

TEST(DecodeOutcome, OnlyTheDamagedOutcomesAreDamaged) {
  const DecodeStatus damaged[] = {DecodeStatus::WriteFailedDamaged,
                                  DecodeStatus::InterruptedDamaged};
  const DecodeStatus whole[] = {DecodeStatus::Ok,
                                DecodeStatus::ReadOpenFailed,
                                DecodeStatus::ReadFailed,
                                DecodeStatus::FileTooLarge,
                                DecodeStatus::OutOfMemory,
                                DecodeStatus::WriteOpenFailed,
                                DecodeStatus::WriteFailedRestored,
                                DecodeStatus::FileChanged,
                                DecodeStatus::Interrupted};
  for (DecodeStatus status : damaged) EXPECT_TRUE(left_damaged(status));
  for (DecodeStatus status : whole)
    EXPECT_FALSE(left_damaged(status)) << static_cast<int>(status);
}

}  // namespace
