#include "driver.h"

#include <cstdio>

#include "decode_outcome.h"
#include "key_table.h"
#include "mode_number.h"
#include "signals.h"
#include "xor_codec.h"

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
  if (status != DecodeStatus::Ok && !left_damaged(status))
    end_by_pending_signal();
  return exit_status_for(status);
}
