// Each outcome of a decode: its one message line, the tool's exit status,
// and whether it says the file was left damaged.
#include "decode_outcome.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Checks the functions that turn a DecodeStatus into what the user and the caller learn:
// message_for(), exit_status_for() and left_damaged(). The first test walks a table with one row
// per status; the second splits the same eleven statuses into damaged and whole. Neither list is
// derived from the enum, so a new status has to be added to both by hand.
TEST(DecodeOutcome, EachStatusHasOneMessageAndExitStatus) {
  const struct {
    DecodeStatus status;
    const char* message;
    // -1 goes with a failure to load the file, -2 with the later failures and with an
    // interruption.
    int exit_status;
  } cases[] = {
      {DecodeStatus::Ok, nullptr, 0},
      {DecodeStatus::ReadOpenFailed, kOpenError, -1},
      {DecodeStatus::ReadFailed, kReadError, -1},
      {DecodeStatus::FileTooLarge, kTooLarge, -1},
      {DecodeStatus::OutOfMemory, kOutOfMemory, -1},
      {DecodeStatus::WriteOpenFailed, kWriteOpenError, -2},
      {DecodeStatus::WriteFailedUnchanged, kWriteError, -2},
      {DecodeStatus::WriteFailedDamaged, kFileDamaged, -2},
      {DecodeStatus::FileChanged, kFileChanged, -2},
      // The signal that ends the run reports it, with no line of its own.
      {DecodeStatus::Interrupted, nullptr, -2},
      {DecodeStatus::InterruptedDamaged, kFileDamaged, -2},
  };
  for (const auto& c : cases) {
    const char* message = message_for(c.status);
    if (c.message == nullptr) {
      EXPECT_EQ(message, nullptr);
    } else {
      // ASSERT ends the whole test, so the rows after a missing message go unchecked.
      ASSERT_NE(message, nullptr);
      EXPECT_STREQ(message, c.message);
    }
    EXPECT_EQ(exit_status_for(c.status), c.exit_status) << c.message;
  }
}

// The exit status cannot stand in for this: WriteFailedUnchanged and WriteFailedDamaged both give
// -2.
TEST(DecodeOutcome, OnlyTheDamagedOutcomesAreDamaged) {
  const DecodeStatus damaged[] = {DecodeStatus::WriteFailedDamaged,
                                  DecodeStatus::InterruptedDamaged};
  const DecodeStatus whole[] = {DecodeStatus::Ok,
                                DecodeStatus::ReadOpenFailed,
                                DecodeStatus::ReadFailed,
                                DecodeStatus::FileTooLarge,
                                DecodeStatus::OutOfMemory,
                                DecodeStatus::WriteOpenFailed,
                                DecodeStatus::WriteFailedUnchanged,
                                DecodeStatus::FileChanged,
                                DecodeStatus::Interrupted};
  for (DecodeStatus status : damaged) EXPECT_TRUE(left_damaged(status));
  for (DecodeStatus status : whole)
    EXPECT_FALSE(left_damaged(status)) << static_cast<int>(status);
}

}  // namespace
