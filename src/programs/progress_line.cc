#include "progress_line.h"

#include <cmath>
#include <cstdio>

#include "console.h"

namespace {

constexpr std::chrono::milliseconds kQuiet{500};
constexpr std::chrono::milliseconds kInterval{100};

}  // namespace

std::string size_for_people(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  constexpr std::size_t kLast = sizeof kUnits / sizeof kUnits[0] - 1;
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The figure as it is shown, rounded: tenths below 10, whole numbers
  // above. The unit goes up where the rounded figure reaches 1024, so that
  // just under 1 GiB shows as 1.0 GiB, never as 1024 MiB.
  for (;;) {
    if (std::llround(value * 10) < 100) break;
    if (std::llround(value) < 1024 || unit == kLast) break;
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (std::llround(value * 10) < 100) {
    (void)std::snprintf(text, sizeof text, "%.1f %s",
                        static_cast<double>(std::llround(value * 10)) / 10,
                        kUnits[unit]);
  } else {
    (void)std::snprintf(text, sizeof text, "%lld %s", std::llround(value),
                        kUnits[unit]);
  }
  return text;
}

std::string progress_text(const BatchProgress& progress, double seconds) {
  if (progress.walking)
    return std::to_string(progress.files_found) + " files found";
  std::string text = std::to_string(progress.files_done) + " of " +
                     std::to_string(progress.files_found) + " files, " +
                     size_for_people(progress.bytes_done) + " of " +
                     size_for_people(progress.bytes_found);
  if (seconds > 0) {
    text += ", ";
    text += size_for_people(static_cast<std::int64_t>(
        static_cast<double>(progress.bytes_done) / seconds));
    text += "/s";
  }
  return text;
}

void ProgressLine::show(const BatchProgress& progress) {
  if (!on_terminal_) return;
  const Clock::time_point now = Clock::now();
  if (now - started_ < kQuiet || now - shown_at_ < kInterval) return;
  shown_at_ = now;
  const std::string text = progress_text(
      progress, std::chrono::duration<double>(now - started_).count());
  // Padded over what the line showed before. (Appended piece by piece:
  // g++ 12 warns falsely, -Wrestrict, on "\r" + text.)
  std::string shown(1, '\r');
  shown.append(text);
  if (text.size() < width_) shown.append(width_ - text.size(), ' ');
  width_ = text.size();
  write_standard_error(shown);
}

void ProgressLine::line(const std::string& text) {
  wipe();
  write_output(text);
}

void ProgressLine::wipe() {
  if (width_ == 0) return;
  std::string blank(width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  write_standard_error(blank);
  width_ = 0;
}
