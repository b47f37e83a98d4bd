#include "batch_engine.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "batch_system.h"
#include "decode_outcome.h"
#include "memory_budget.h"
#include "name_quoting.h"
#include "signals.h"
#include "xor_codec.h"

namespace {

constexpr char kKitLeftAlone[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
constexpr char kFolderNotRead[] = ": Folder not read: its files are unknown.\n";

// "1 NOUN" or "N NOUNS".
std::string count_of(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string shown_name(const std::filesystem::path& path) {
  return quoted_name(display_name(path));
}

// The state the threads of a batch share.
class Batch {
 public:
  Batch(const BatchPlan& plan, const std::vector<std::int64_t>& sizes,
        const EngineSettings& settings, const EngineOutput& output)
      : plan_(plan),
        sizes_(sizes),
        settings_(settings),
        output_(output),
        budget_(settings.budget),
        outcomes_(plan.files.size()) {
    for (const std::int64_t size : sizes) progress_.bytes_found += size;
    progress_.files_found = static_cast<int>(plan.files.size());
  }

  // Takes files one after another until none is left or a termination
  // signal has come.
  void work() {
    const std::size_t count = plan_.files.size();
    const auto stop = [this] {
      // A signal sent to one thread is pending for that thread alone; the
      // first to see one tells the others.
      if (termination_pending()) stopping_ = true;
      return stopping_.load();
    };
    for (;;) {
      if (stop()) return;
      const std::size_t index = next_.fetch_add(1);
      if (index >= count) return;
      const std::int64_t size = sizes_[index];
      if (!budget_.take(size, stop)) return;
      // Taken, and to be settled before anything else: from here on this
      // file is under way.
      const DecodeStatus status =
          decode_file_in_place(plan_.files[index], settings_.key);
      budget_.give_back(size);
      settle(index, status, size);
    }
  }

  // After every thread has ended: the remaining lines and the summary.
  // Returns the status; ends the process by a pending signal that stopped
  // something.
  int finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_settled();
    const int found = static_cast<int>(plan_.files.size());
    const int not_started = found - started_;
    if (output_.progress) output_.progress(progress_);
    if (not_started > 0)
      output_.line("Stopped by a signal: " + count_of(not_started,
                                                      "file not started.\n",
                                                      "files not started.\n"));
    if (plan_.hidden > 0)
      output_.line("Left alone: " +
                   count_of(plan_.hidden, "hidden or system file or folder.\n",
                            "hidden or system files and folders.\n"));
    if (plan_.links > 0)
      output_.line("Left alone: " +
                   count_of(plan_.links,
                            "link inside a folder, not followed.\n",
                            "links inside folders, not followed.\n"));
    const int not_decoded =
        found - decoded_ + static_cast<int>(plan_.unread_folders.size());
    output_.line(std::to_string(decoded_) + " decoded, " +
                 std::to_string(not_decoded) + " not decoded.\n");
    // A damaged file must show in the status, which ending by the signal
    // would not give. A signal that stopped nothing came too late to.
    if (!damaged_ && (not_started > 0 || interrupted_)) end_by_pending_signal();
    return not_decoded == 0 ? 0 : 1;
  }

 private:
  void settle(std::size_t index, DecodeStatus status, std::int64_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[index] = status;
    ++started_;
    if (status == DecodeStatus::Ok) ++decoded_;
    if (left_damaged(status)) damaged_ = true;
    if (status == DecodeStatus::Interrupted ||
        status == DecodeStatus::InterruptedDamaged)
      interrupted_ = true;
    ++progress_.files_done;
    progress_.bytes_done += size;
    write_settled();
    if (output_.progress) output_.progress(progress_);
  }

  // Writes the lines of the files settled so far, in the plan's order, up
  // to the first file still under way.
  void write_settled() {
    while (written_ < outcomes_.size() && outcomes_[written_].has_value()) {
      const DecodeStatus status = *outcomes_[written_];
      if (const char* message = message_for(status))
        output_.line(shown_name(plan_.files[written_]) + ": " + message);
      ++written_;
    }
  }

  const BatchPlan& plan_;
  const std::vector<std::int64_t>& sizes_;
  const EngineSettings& settings_;
  const EngineOutput& output_;
  MemoryBudget budget_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards what follows, and the output
  std::vector<std::optional<DecodeStatus>> outcomes_;
  std::size_t written_ = 0;
  int started_ = 0;
  int decoded_ = 0;
  bool damaged_ = false;
  bool interrupted_ = false;
  BatchProgress progress_;
};

}  // namespace

std::vector<std::int64_t> planned_sizes(const BatchPlan& plan) {
  std::vector<std::int64_t> sizes;
  sizes.reserve(plan.files.size());
  for (const std::filesystem::path& file : plan.files) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    sizes.push_back(error || size > static_cast<std::uintmax_t>(INT64_MAX)
                        ? 0
                        : static_cast<std::int64_t>(size));
  }
  return sizes;
}

int decode_plan(const BatchPlan& plan, const std::vector<std::int64_t>& sizes,
                const EngineSettings& settings, const EngineOutput& output) {
  for (const std::filesystem::path& folder : plan.unread_folders)
    output.line(shown_name(folder) + kFolderNotRead);
  if (!plan.program_folder_reached.empty())
    output.line(shown_name(plan.program_folder_reached) + kKitLeftAlone);
  // Held from here to the end, on this thread and so on every thread it
  // starts: a signal no longer ends the process while any file is at
  // stake, and is seen by each thread where it can still act.
  hold_termination_signals();
  Batch batch(plan, sizes, settings, output);
  const std::size_t wanted = std::min(
      plan.files.size(), static_cast<std::size_t>(std::max(settings.jobs, 1)));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < wanted; ++i) {
    // A thread the system will not start leaves the work to the others.
    try {
      threads.emplace_back([&batch] { batch.work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  batch.work();
  for (std::thread& thread : threads) thread.join();
  return batch.finish();
}
