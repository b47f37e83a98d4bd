#include "batch_engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "batch_system.h"
#include "decode_outcome.h"
#include "file_io.h"
#include "memory_budget.h"
#include "name_quoting.h"
#include "signals.h"
#include "xor_codec.h"

namespace {

constexpr char kKitLeftAlone[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
constexpr char kFolderNotRead[] = ": Folder not read: its files are unknown.\n";
constexpr char kKernelFolder[] =
    ": Left alone: the kernel's own file system, not decoded.\n";
constexpr char kStoppedBySignal[] = ": Not decoded: stopped by a signal.\n";

// "1 NOUN" or "N NOUNS".
std::string count_of(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string shown_name(const std::filesystem::path& path) {
  return quoted_name(display_name(path));
}

// The folder given that the batch is decoding files below, opened once for
// all of them.
class OpenRoot {
 public:
  // Returns Ok with the folder |index| of |plan| open, or the status of
  // every file below it: ReadOpenFailed when it cannot be opened,
  // FileChanged when its name no longer reaches the folder walked.
  DecodeStatus open(const BatchPlan& plan, int index) {
    if (index == index_) return status_;
    index_ = index;
    folder_ = FileHandle();
    const PlannedFolder& planned =
        plan.folders[static_cast<std::size_t>(index)];
    FileIdentity identity;
    if (open_folder(FilePlace{planned.path}, &folder_) != OpenOutcome::Opened) {
      status_ = DecodeStatus::ReadOpenFailed;
    } else if (!read_identity(folder_, &identity) ||
               identity.id != planned.id) {
      status_ = DecodeStatus::FileChanged;
    } else {
      status_ = DecodeStatus::Ok;
    }
    return status_;
  }

  const FileHandle& folder() const { return folder_; }

 private:
  int index_ = -1;
  DecodeStatus status_ = DecodeStatus::Ok;
  FileHandle folder_;
};

// The state the threads of a batch share.
class Batch {
 public:
  Batch(const BatchPlan& plan, const EngineSettings& settings,
        const EngineOutput& output)
      : plan_(plan),
        settings_(settings),
        output_(output),
        budget_(settings.budget),
        outcomes_(plan.files.size()) {
    for (const PlannedFile& file : plan.files)
      progress_.bytes_found += file.size;
    progress_.files_found = static_cast<int>(plan.files.size());
  }

  // Takes files one after another until none is left or a termination
  // signal has come.
  void work() {
    // Each file is opened and closed through two or three descriptors, and
    // in one table shared by every thread each of those waits for the
    // table's lock. The folders and files a thread opens are its own.
    use_own_descriptor_table();
    const std::size_t count = plan_.files.size();
    OpenRoot root;  // each thread's own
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
      const PlannedFile& file = plan_.files[index];
      if (!budget_.take(file.size, stop)) return;
      // Taken, and to be settled before anything else: from here on this
      // file is under way.
      const DecodeStatus status = decode(file, &root);
      budget_.give_back(file.size);
      settle(index, status, file.size);
    }
  }

  // After every thread has ended: the remaining lines and the summary.
  // Returns the status; ends the process by a pending signal that stopped
  // something.
  int finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Every file that no thread started: stopped before it began.
    std::ranges::replace(
        outcomes_, std::optional<DecodeStatus>(),
        std::optional<DecodeStatus>(DecodeStatus::Interrupted));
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
        found - decoded_ + static_cast<int>(plan_.unread_folders.size() +
                                            plan_.kernel_folders.size());
    output_.line(std::to_string(decoded_) + " decoded, " +
                 std::to_string(not_decoded) + " not decoded.\n");
    // A damaged file must show in the status, which ending by the signal
    // would not give. A signal that stopped nothing came too late to.
    if (!damaged_ && (not_started > 0 || interrupted_)) end_by_pending_signal();
    return not_decoded == 0 ? 0 : 1;
  }

 private:
  // Decodes |file| through |*root|, by its name below the folder given
  // without links where it was found in one, and only if it is still the
  // file found.
  DecodeStatus decode(const PlannedFile& file, OpenRoot* root) const {
    DecodeRequest request;
    request.check_file = file.id_known;
    request.file = file.id;
    // The signals are held back for the whole batch: a wait for a lock or a
    // lease must still end at one.
    request.breakable_waits = true;
    if (file.folder < 0) {
      request.place.name = file.path;
    } else {
      const DecodeStatus opened = root->open(plan_, file.folder);
      if (opened != DecodeStatus::Ok) return opened;
      request.place = FilePlace{file.below, &root->folder()};
    }
    return decode_file_in_place(request, settings_.key);
  }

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
      // A decoded file has no line: its name is not even quoted.
      if (const char* message = message_for(status)) {
        output_.line(shown_name(plan_.files[written_].path) + ": " + message);
      } else if (status != DecodeStatus::Ok) {
        output_.line(shown_name(plan_.files[written_].path) + kStoppedBySignal);
      }
      ++written_;
    }
  }

  const BatchPlan& plan_;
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

int decode_plan(const BatchPlan& plan, const EngineSettings& settings,
                const EngineOutput& output) {
  for (const std::filesystem::path& folder : plan.unread_folders)
    output.line(shown_name(folder) + kFolderNotRead);
  for (const std::filesystem::path& folder : plan.kernel_folders)
    output.line(shown_name(folder) + kKernelFolder);
  if (!plan.program_folder_reached.empty())
    output.line(shown_name(plan.program_folder_reached) + kKitLeftAlone);
  // Held from here to the end, on this thread and so on every thread it
  // starts: a signal no longer ends the process while any file is at
  // stake, and is seen by each thread where it can still act.
  hold_termination_signals();
  Batch batch(plan, settings, output);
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
