#include "drop_target.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_system.h"
#include "console.h"
#include "file_batch.h"
#include "key_table.h"
#include "signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// The console's line of progress: shown once a batch has run for a while,
// rewritten in place at most a few times a second, and wiped before any
// other line, so that the lines of the batch stand as they would without
// it.
class ProgressLine {
 public:
  explicit ProgressLine(bool on_console) : on_console_(on_console) {}

  void show(int done, int found) {
    if (!on_console_) return;
    const Clock::time_point now = Clock::now();
    if (now - started_ < kQuiet || now - shown_at_ < kInterval) return;
    shown_at_ = now;
    const std::string text =
        std::to_string(done) + " of " + std::to_string(found) + " files done";
    // Padded over what the line showed before. (Appended piece by piece:
    // g++ 12 warns falsely, -Wrestrict, on "\r" + text.)
    std::string shown(1, '\r');
    shown.append(text);
    if (text.size() < width_) shown.append(width_ - text.size(), ' ');
    width_ = text.size();
    write_output(shown);
  }

  void line(const std::string& text) {
    if (width_ != 0) {
      std::string wipe(width_ + 2, ' ');
      wipe.front() = '\r';
      wipe.back() = '\r';
      write_output(wipe);
      width_ = 0;
    }
    write_output(text);
  }

 private:
  static constexpr Clock::duration kQuiet = std::chrono::milliseconds(500);
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  bool on_console_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point shown_at_;
  std::size_t width_ = 0;
};

}  // namespace

int run_drop_target(int argc, const NativeChar* const* argv,
                    std::int32_t mode) {
  // Before anything is written: a closed pipe must not end the run.
  prepare_signals_for_run();
  // Asked first: the answer must not depend on what the batch does.
  const bool wait = console_of_its_own();
  int status = 1;
  if (argc < 2) {
    write_output(
        "Drop files or folders onto this program to decode them "
        "with mode " +
        std::to_string(mode) + ".\n");
  } else {
    const std::vector<std::filesystem::path> names(argv + 1, argv + argc);
    ProgressLine progress(output_is_console());
    BatchOutput output;
    output.line = [&progress](const std::string& text) { progress.line(text); };
    output.progress = [&progress](int done, int found) {
      progress.show(done, found);
    };
    status = run_batch(names, program_folder(), key_for_mode(mode), output);
  }
  if (wait) {
    write_output("Press a key to close this window.\n");
    // The batch is over: Ctrl-C or a closing window at the prompt must not
    // turn its status into that of an interrupted run.
    hold_termination_signals();
    wait_for_key();
  }
  return status;
}
