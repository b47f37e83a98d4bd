// The line of progress of a batch on standard error, while it is a terminal
// or a console: files and bytes done of those found, and the rate. It shows
// once the batch has run for half a second, is rewritten in place at most
// ten times a second, and is wiped before each line of output and at the
// end, so that the lines on standard output stand as they would without it.
#ifndef DORV_DEC_PROGRESS_LINE_H_
#define DORV_DEC_PROGRESS_LINE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "batch_engine.h"

// Returns |bytes| for people: "512 B", "4.0 KiB", "1.5 MiB", "12 GiB",
// rounded to tenths below 10 and to whole numbers above, in the unit where
// the rounded figure stays below 1024 ("1.0 GiB" for 1 GiB less a byte).
std::string size_for_people(std::int64_t bytes);

// Returns the text of the progress line for |progress| after |seconds|:
// "37 of 120 files, 1.5 MiB of 4.0 MiB, 3.2 MiB/s", or while walking
// "120 files found".
std::string progress_text(const BatchProgress& progress, double seconds);

class ProgressLine {
 public:
  // Shows nothing unless |on_terminal|.
  explicit ProgressLine(bool on_terminal) : on_terminal_(on_terminal) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { wipe(); }

  // Shows |progress|, if it is time to.
  void show(const BatchProgress& progress);

  // Writes the line of output |text| to standard output, the progress line
  // wiped first.
  void line(const std::string& text);

  // Takes the progress line off the terminal.
  void wipe();

 private:
  using Clock = std::chrono::steady_clock;

  bool on_terminal_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point shown_at_;
  std::size_t width_ = 0;
};

#endif  // DORV_DEC_PROGRESS_LINE_H_
