#include "driver.h"

#include <cstdio>

#include "signals.h"

namespace {

constexpr char kBanner[] =
    "Dorv decode tool (Aug 16 2011) by the dorv_dec project\n";
constexpr char kUsage[] = "usage: dorv_dec <filename> <num>\n";

// Writes |text| and pushes it out at once, so the banner shows before a long
// decode. If standard output is gone there is nowhere left to say so; the
// exit status still tells the outcome.
void write_line(const char* text) {
  (void)std::fputs(text, stdout);
  (void)std::fflush(stdout);
}

}  // namespace

void print_usage() { write_line(kUsage); }

const char* message_for(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return nullptr;
    case DecodeStatus::ReadOpenFailed:
      return "File open error.\n";
    case DecodeStatus::ReadFailed:
      return "File read error.\n";
    case DecodeStatus::FileTooLarge:
      return "File too large.\n";
    case DecodeStatus::OutOfMemory:
      return "Out of memory.\n";
    case DecodeStatus::WriteOpenFailed:
      return "File open error. (write)\n";
    case DecodeStatus::WriteFailedRestored:
      return "File write error.\n";
    case DecodeStatus::WriteFailedDamaged:
    case DecodeStatus::InterruptedDamaged:
      return "File write error. (file damaged)\n";
    case DecodeStatus::FileChanged:
      return "File changed during decode.\n";
    case DecodeStatus::Interrupted:
      return nullptr;
  }
  return nullptr;
}

int exit_status_for(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return 0;
    case DecodeStatus::ReadOpenFailed:
    case DecodeStatus::ReadFailed:
    case DecodeStatus::FileTooLarge:
    case DecodeStatus::OutOfMemory:
      return -1;
    case DecodeStatus::WriteOpenFailed:
    case DecodeStatus::WriteFailedRestored:
    case DecodeStatus::WriteFailedDamaged:
    case DecodeStatus::FileChanged:
    case DecodeStatus::Interrupted:
    case DecodeStatus::InterruptedDamaged:
      return -2;
  }
  return -2;
}

int run_dorv_dec(int argc, const NativeChar* const* argv) {
  // Before the banner: a closed pipe or a file-size limit must not end the
  // run there either.
  prepare_signals_for_run();
  // Written before anything is looked at, so every run shows it.
  write_line(kBanner);
  if (argc < 3) {
    print_usage();
    return -1;
  }
  const std::uint8_t key = key_for_mode(parse_mode_number(argv[2]));
  const DecodeStatus status =
      decode_file_in_place(std::filesystem::path(argv[1]), key);
  if (const char* message = message_for(status)) write_line(message);
  // The outcome is settled. A termination signal that came while the file
  // was at stake ends the run now, by that signal, so that the caller sees
  // it and stops too. Two outcomes keep their own status instead, and the
  // signal stays held back until the process exits: a damaged file, which
  // must show in the status even to a caller that discards the output; and
  // a rewrite that was complete and flushed before the signal came, too
  // late to be undone, since ending by the signal says the file is as it
  // was.
  if (status != DecodeStatus::Ok &&
      status != DecodeStatus::WriteFailedDamaged &&
      status != DecodeStatus::InterruptedDamaged)
    end_by_pending_signal();
  return exit_status_for(status);
}
