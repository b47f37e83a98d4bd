#include "batch_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "batch_report.h"
#include "batch_system.h"
#include "decode_outcome.h"
#include "file_io.h"
#include "memory_budget.h"
#include "room_reservations.h"
#include "signals.h"
#include "xor_codec.h"

namespace {

// Why the batch itself left a file alone once it had it open, beyond what
// the codec's status says.
enum class Note {
  None,
  SameFile,       // another name of the batch reached it first
  KernelSystem,   // on a file system that the kernel keeps
  NoDescriptors,  // not opened: the limit on descriptors left too few
};

struct Settled {
  DecodeStatus status = DecodeStatus::Ok;
  Note note = Note::None;

  bool operator==(const Settled&) const = default;
};

// What a thread holds for the file it is decoding.
struct InFlight {
  bool has_memory = false;
  std::int64_t memory = 0;  // bytes of the budget held
  bool has_room = false;
  RewriteNeed room;  // what is held of the shared room
  bool claimed = false;
  FileId id;  // the file claimed, read on its descriptor
  Note note = Note::None;
};

// The bytes of the budget a buffer for a file of |size| bytes takes. A file
// too large for the codec is refused before any buffer is made.
std::int64_t charge_of(std::int64_t size) {
  return size > kMaxFileLength ? 0 : std::max<std::int64_t>(size, 0);
}

// The folder given that the batch is decoding files below, opened once for
// all of them, and the way down from it to the folders that hold them.
class OpenRoot {
 public:
  // Returns Ok with the folder |index| of |plan| open, or the status of
  // every file below it: ReadOpenFailed when it cannot be opened,
  // FileChanged when its name no longer reaches the folder walked.
  DecodeStatus open(const BatchPlan& plan, int index) {
    if (index == index_) return status_;
    index_ = index;
    if (chain_) chain_->clear();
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

  // Sets |*place| to where the codec is to open |file|, found below the
  // folder given (see open()), and returns Ok, or the file's status when the
  // folder that holds it cannot be reached as found. A name short enough
  // for one open is taken below the folder given, as a whole; a longer one,
  // where folders can be watched, by its own name below the folder that
  // holds it, reached through descriptors kept on the way (|*deep| set), at
  // most |keep| of them: a file at depth 10,000 is then not reached by
  // 10,000 steps, each from the folder given. Elsewhere the long name is
  // resolved below the folder given one step at a time.
  DecodeStatus place(const BatchPlan& plan, const PlannedFile& file, int keep,
                     FilePlace* place, bool* deep) {
    *deep = false;
    const bool long_name = file.holder >= 0 && keep >= 1 &&
                           !fits_one_open(length_below(plan, file));
    if (long_name && !chain_) chain_.emplace(&plan.tree, keep);
    if (!long_name || !chain_->trusted()) {
      *place = FilePlace{name_below(plan, file), &folder_};
      return DecodeStatus::Ok;
    }
    const FileHandle* holder = nullptr;
    switch (chain_->reach(file.holder, folder_, &holder)) {
      case OpenOutcome::Opened:
        break;
      case OpenOutcome::NotBelow:
        return DecodeStatus::FileChanged;
      default:
        return DecodeStatus::ReadOpenFailed;
    }
    *place = FilePlace{file.name, holder};
    *deep = true;
    return DecodeStatus::Ok;
  }

  // Whether the folders on the way to the last file placed deep are still
  // where they were found (see FolderChain::in_place()).
  bool in_place() { return chain_ && chain_->in_place(); }

  const FileHandle& folder() const { return folder_; }

 private:
  int index_ = -1;
  DecodeStatus status_ = DecodeStatus::Ok;
  FileHandle folder_;
  std::optional<FolderChain> chain_;
};

// The descriptors that a batch's threads may hold at once, as many as were
// free when it began: each thread takes its share before its first file and
// holds it to its end, so that no thread's opens fail for want of
// descriptors that the batch's other threads hold and will give back; a
// thread that finds too few waits for them instead. Threads with
// descriptor tables of their own (see use_own_descriptor_table()) could
// each have all of them; they are counted as sharing one all the same,
// which costs nothing at the usual limits (1024 and more).
class DescriptorShares {
 public:
  // At most this many for one thread: the codec's two for a file, the
  // folder given, the watch of the folders on the way, and 31 kept for
  // those folders (see FolderChain).
  static constexpr int kMost = 35;
  // The fewest a thread needs: a file below a folder given is opened
  // through two descriptors while the folder's is open.
  static constexpr int kFolderFile = 3;

  explicit DescriptorShares(int jobs) {
    jobs = std::max(jobs, 1);
    free_ = descriptors_free(jobs * kMost);
    share_ = std::clamp(free_ / jobs, std::min(free_, kFolderFile), kMost);
  }

  // The share a thread takes.
  int share() const { return share_; }

  // Waits until a share is free, then takes it; returns false, having
  // taken nothing, once |give_up| says to stop.
  bool take(const std::function<bool()>& give_up) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_ < share_) {
      if (give_up()) return false;
      (void)given_back_.wait_for(lock, std::chrono::milliseconds(50));
    }
    free_ -= share_;
    return true;
  }

  void give_back() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      free_ += share_;
    }
    given_back_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_back_;
  int free_ = 0;
  int share_ = 0;
};

// A thread's share of the descriptors, given back when the thread ends.
struct DescriptorShare {
  DescriptorShares* shares = nullptr;  // nullptr: none taken yet
  DescriptorShare() = default;
  DescriptorShare(const DescriptorShare&) = delete;
  DescriptorShare& operator=(const DescriptorShare&) = delete;
  ~DescriptorShare() {
    if (shares != nullptr) shares->give_back();
  }
};

// The files a batch has opened to decode, known by their identity. Threads
// claim files all the time and each at once, so the set is split into
// shards under locks of their own, each on a cache line of its own: with one
// lock, the threads of a batch of small files spent more time waking each
// other than decoding.
class Claims {
 public:
  // Claims |id|. Returns false when it was claimed before.
  bool claim(const FileId& id) {
    Shard& shard = shard_of(id);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    return shard.ids.insert(id).second;
  }

  // Gives up the claim on |id|, for a file to be tried again.
  void unclaim(const FileId& id) {
    Shard& shard = shard_of(id);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    shard.ids.erase(id);
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::set<FileId> ids;
  };

  Shard& shard_of(const FileId& id) {
    // Inode numbers run in sequence: a multiplication spreads them.
    const std::uint64_t mixed =
        (id.low ^ id.high ^ (id.volume << 17)) * 0x9E3779B97F4A7C15U;
    return shards_[static_cast<std::size_t>(mixed >> 58)];
  }

  std::array<Shard, kShards> shards_;
};

// What each thread of a batch keeps for itself, so that it need not wait for
// the others' lock: the folder given that it decodes files below, and what
// the last device its files were on is.
struct Worker {
  DescriptorShare share;  // declared first: given back once all is closed
  OpenRoot root;
  bool device_known = false;
  std::uint64_t device = 0;
  bool device_kept = false;  // by the kernel
};

// The state the threads of a batch share.
class Batch {
 public:
  Batch(const BatchPlan& plan, const EngineSettings& settings,
        const BatchOutput& output)
      : plan_(plan),
        settings_(settings),
        output_(output),
        budget_(settings.budget),
        shares_(settings.jobs),
        outcomes_(plan.files.size()) {
    for (const PlannedFile& file : plan.files)
      progress_.bytes_found += file.size;
    progress_.files_found = static_cast<int>(plan.files.size());
  }

  // Takes files one after another until none is left or a termination
  // signal has come. With |alone|, this is the only thread at work.
  void work(bool alone) {
    // Each file is opened and closed through two or three descriptors, and
    // in one table shared by every thread each of those waits for the
    // table's lock. The folders and files a thread opens are its own.
    if (!alone) use_own_descriptor_table();
    const std::size_t count = plan_.files.size();
    Worker worker;
    for (;;) {
      if (stop()) return;
      const std::size_t index = next_.fetch_add(1);
      if (index >= count) return;
      if (!run(index, &worker, !alone)) return;
    }
  }

  // Decodes again, one at a time, the files that ran out of memory beside
  // others, now that nothing else is under way.
  void retry_alone() {
    Worker worker;
    (void)std::ranges::all_of(retry_, [this, &worker](std::size_t index) {
      return !stop() && run(index, &worker, false);
    });
  }

  // After every thread has ended: the remaining lines and the summary.
  // Returns the status; ends the process by a pending signal that stopped
  // something.
  int finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Every file that no thread started: stopped before it began.
    std::ranges::replace(
        outcomes_, std::optional<Settled>(),
        std::optional<Settled>(Settled{DecodeStatus::Interrupted, Note::None}));
    write_settled();
    const int found = static_cast<int>(plan_.files.size());
    const int not_started = found - started_;
    if (output_.progress) output_.progress(progress_);
    if (not_started > 0) output_.line(not_started_line(not_started));
    report_entries_left(plan_, output_.line);
    const int not_decoded = found - decoded_ + places_not_decoded(plan_);
    output_.line(summary_line(decoded_, not_decoded));
    // A damaged file must show in the status, which ending by the signal
    // would not give. A signal that stopped nothing came too late to.
    if (!damaged_ && (not_started > 0 || interrupted_)) end_by_pending_signal();
    return not_decoded == 0 ? 0 : 1;
  }

 private:
  // Whether a termination signal has come, to this thread or another.
  bool stop() {
    // A signal sent to one thread is pending for that thread alone; the
    // first to see one tells the others.
    if (termination_pending()) stopping_ = true;
    return stopping_.load();
  }

  // Decodes the file |index| of the plan and settles it, or, when it ran
  // out of memory beside other files and |may_retry|, keeps it to be
  // tried again alone. Returns false, leaving it unstarted, when a signal
  // came before it started.
  bool run(std::size_t index, Worker* worker, bool may_retry) {
    const PlannedFile& file = plan_.files[index];
    InFlight flight;
    const auto give_up = [this] { return stop(); };
    if (!budget_.take(charge_of(file.size), give_up)) return false;
    flight.has_memory = true;
    flight.memory = charge_of(file.size);
    // Taken, and to be settled before anything else: from here on this
    // file is under way.
    const DecodeStatus status = decode(file, worker, &flight);
    if (flight.has_memory) budget_.give_back(flight.memory);
    if (flight.has_room) room_.release(flight.room);
    if (status == DecodeStatus::OutOfMemory && may_retry) {
      if (flight.claimed) claims_.unclaim(flight.id);
      const std::lock_guard<std::mutex> lock(mutex_);
      retry_.push_back(index);
      return true;
    }
    settle(index, Settled{status, flight.note}, file.size);
    return true;
  }

  // Whether the open |file|, on the device |volume|, lies on a file system
  // that the kernel keeps; asked of the system only when the device is not
  // the one of |worker|'s last file.
  static bool kernel_keeps(const FileHandle& file, std::uint64_t volume,
                           Worker* worker) {
    if (!worker->device_known || worker->device != volume) {
      worker->device_kept = on_kernel_file_system(file);
      worker->device = volume;
      worker->device_known = true;
    }
    return worker->device_kept;
  }

  // The codec's question once |file| is open, locked and read as
  // |identity|: whether this batch decodes it, with its buffer within the
  // budget.
  DecodeStatus admit(const FileHandle& file, const FileIdentity& identity,
                     Worker* worker, InFlight* flight) {
    // A folder swapped for one of the kernel's after the walk: nothing of
    // it is read or written.
    if (kernel_keeps(file, identity.id.volume, worker)) {
      flight->note = Note::KernelSystem;
      return DecodeStatus::FileChanged;
    }
    // Decoded twice, a file would end as it was: whatever names reached
    // it, and whatever the walk could not see, one open decodes it.
    if (!claims_.claim(identity.id)) {
      flight->note = Note::SameFile;
      return DecodeStatus::FileChanged;
    }
    flight->claimed = true;
    flight->id = identity.id;
    // The budget was charged with the size the walk found; a file that has
    // grown since takes its whole size again, in its turn, before its
    // buffer is made. Given back first, so that two grown files never wait
    // for each other.
    const std::int64_t wanted = charge_of(identity.size);
    if (wanted > flight->memory) {
      budget_.give_back(flight->memory);
      flight->has_memory = false;
      if (!budget_.take(wanted, [this] { return stop(); }))
        return DecodeStatus::Interrupted;
      flight->has_memory = true;
      flight->memory = wanted;
    }
    return DecodeStatus::Ok;
  }

  // The codec's question before the first write: waits until the room the
  // rewrite needs is this file's among the files under way.
  DecodeStatus hold_room(const FileHandle& file, RewriteNeed* need,
                         InFlight* flight) {
    switch (room_.hold(file, need, [this] { return stop(); })) {
      case HoldOutcome::Held:
        flight->has_room = true;
        flight->room = *need;
        return DecodeStatus::Ok;
      case HoldOutcome::NoRoom:
        return DecodeStatus::WriteFailedUnchanged;
      case HoldOutcome::GaveUp:
        return DecodeStatus::Interrupted;
    }
    return DecodeStatus::WriteFailedUnchanged;
  }

  // Decodes |file| through |*root|, by its name below the folder given
  // without links where it was found in one (or, deep, below the folder
  // that holds it: see OpenRoot::place()), and only if it is still the file
  // found. The thread's share of the descriptors is taken first, waiting
  // for one while the batch's other threads hold them all.
  DecodeStatus decode(const PlannedFile& file, Worker* worker,
                      InFlight* flight) {
    OpenRoot* root = &worker->root;
    if (worker->share.shares == nullptr) {
      if (!shares_.take([this] { return stop(); }))
        return DecodeStatus::Interrupted;
      worker->share.shares = &shares_;
    }
    const int share = shares_.share();
    if (share < (file.folder < 0 ? 2 : DescriptorShares::kFolderFile)) {
      flight->note = Note::NoDescriptors;
      return DecodeStatus::ReadOpenFailed;
    }
    bool deep = false;
    DecodeRequest request;
    // A file reached through the folders kept on the way is read and
    // written only while they are all still where they were found.
    request.admit = [this, worker, flight, &deep](
                        const FileHandle& open, const FileIdentity& identity) {
      if (deep && !worker->root.in_place()) return DecodeStatus::FileChanged;
      return admit(open, identity, worker, flight);
    };
    request.hold_room = [this, worker, flight, &deep](const FileHandle& open,
                                                      RewriteNeed* need) {
      const DecodeStatus held = hold_room(open, need, flight);
      if (held == DecodeStatus::Ok && deep && !worker->root.in_place())
        return DecodeStatus::FileChanged;
      return held;
    };
    request.check_file = file.id_known;
    request.file = file.id;
    // The signals are held back for the whole batch: a wait for a lock or a
    // lease must still end at one.
    request.breakable_waits = true;
    if (file.folder < 0) {
      request.place.name = file.name;
    } else {
      const DecodeStatus opened = root->open(plan_, file.folder);
      if (opened != DecodeStatus::Ok) return opened;
      // The folder given, the watch and the codec's two need four.
      const DecodeStatus placed =
          root->place(plan_, file, share - 4, &request.place, &deep);
      if (placed != DecodeStatus::Ok) return placed;
    }
    const DecodeStatus status = decode_file_in_place(request, settings_.key);
    // The one failure that the limit on descriptors gives, told as such.
    if (status == DecodeStatus::ReadOpenFailed &&
        (errno == EMFILE || errno == ENFILE))
      flight->note = Note::NoDescriptors;
    return status;
  }

  void settle(std::size_t index, Settled settled, std::int64_t size) {
    const DecodeStatus status = settled.status;
    const std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[index] = settled;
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
      const DecodeStatus status = outcomes_[written_]->status;
      const Note note = outcomes_[written_]->note;
      // A decoded file has no line: its name is not even made.
      const char* message = message_for(status);
      if (note == Note::SameFile) {
        message = kSameFile;
      } else if (note == Note::KernelSystem) {
        message = kKernelKeeps;
      } else if (note == Note::NoDescriptors) {
        message = kNoDescriptors;
      } else if (message == nullptr && status != DecodeStatus::Ok) {
        message = kStoppedBySignal;
      }
      if (message != nullptr)
        output_.line(
            file_line(name_reaching(plan_, plan_.files[written_]), message));
      ++written_;
    }
  }

  const BatchPlan& plan_;
  const EngineSettings& settings_;
  const BatchOutput& output_;
  MemoryBudget budget_;
  DescriptorShares shares_;
  RoomReservations room_;
  Claims claims_;  // every file opened to be decoded
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards what follows, and the output
  std::vector<std::optional<Settled>> outcomes_;
  std::vector<std::size_t> retry_;  // ran out of memory beside others
  std::size_t written_ = 0;
  int started_ = 0;
  int decoded_ = 0;
  bool damaged_ = false;
  bool interrupted_ = false;
  BatchProgress progress_;
};

// The line the batch's threads wait at until each holds the signals, as a
// latch would be; made of a mutex and a condition variable since the C++
// library of the Windows build (GCC 12's, on a system without a futex) can
// miss the wake-up of a std::latch waiter, and a batch then hung with its
// files decoded and its summary never written.
class StartLine {
 public:
  explicit StartLine(std::size_t count) : left_(count) {}

  // Counts this thread and waits until every thread is counted.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (left_ > 0 && --left_ == 0) all_counted_.notify_all();
    all_counted_.wait(lock, [this] { return left_ == 0; });
  }

  // Counts |count| threads that will never arrive.
  void count_down(std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    left_ -= std::min(count, left_);
    if (left_ == 0) all_counted_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_counted_;
  std::size_t left_;
};

}  // namespace

int decode_plan(const BatchPlan& plan, const EngineSettings& settings,
                const BatchOutput& output) {
  report_places_left(plan, output.line);
  Batch batch(plan, settings, output);
  const std::size_t wanted = std::min(
      plan.files.size(), static_cast<std::size_t>(std::max(settings.jobs, 1)));
  // The termination signals are held from before the first file to the
  // end, on every thread, so that a signal no longer ends the process while
  // any file is at stake, and is seen by each thread where it can still act.
  // Each thread holds them itself as it starts, and no file is begun until
  // every thread does: the C library unblocks its own two signals (32 and
  // 33) in a thread it starts, and in this one as it starts the first.
  StartLine all_holding(std::max<std::size_t>(wanted, 1));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < wanted; ++i) {
    // A thread the system will not start leaves the work to the others.
    try {
      threads.emplace_back([&batch, &all_holding] {
        hold_termination_signals();
        all_holding.arrive_and_wait();
        batch.work(false);
      });
    } catch (const std::system_error&) {
      all_holding.count_down(wanted - i);
      break;
    }
  }
  hold_termination_signals();
  all_holding.arrive_and_wait();
  batch.work(threads.empty());
  for (std::thread& thread : threads) thread.join();
  batch.retry_alone();
  return batch.finish();
}

namespace {

// The folders a dry run keeps open on the way down a deep tree.
constexpr int kListingKeeps = 31;

// What the run would meet as it opens |file| of |plan|, found by opening it
// for reading through |*root| as the run opens it; |*opened| holds the files
// opened so far. Nothing is read or written.
Settled look_as_the_run(const BatchPlan& plan, const PlannedFile& file,
                        OpenRoot* root, std::set<FileId>* opened) {
  FilePlace place;
  if (file.folder < 0) {
    place.name = file.name;
  } else {
    if (const DecodeStatus status = root->open(plan, file.folder);
        status != DecodeStatus::Ok)
      return Settled{status, Note::None};
    // As the run reaches it, through the folders kept on the way where its
    // name is long; one thread, so the run's most.
    bool deep = false;
    if (const DecodeStatus status =
            root->place(plan, file, kListingKeeps, &place, &deep);
        status != DecodeStatus::Ok)
      return Settled{status, Note::None};
  }
  FileHandle handle;
  switch (open_regular_file(place, FileAccess::Read, false, &handle)) {
    case OpenOutcome::Opened:
      break;
    case OpenOutcome::Busy:
      // Another program's lease holds it: the run waits for its break.
      return Settled{};
    case OpenOutcome::NotBelow:
      return Settled{DecodeStatus::FileChanged, Note::None};
    case OpenOutcome::Failed:
      // The one failure that the limit on descriptors gives, told as such,
      // as the run tells it.
      if (errno == EMFILE || errno == ENFILE)
        return Settled{DecodeStatus::ReadOpenFailed, Note::NoDescriptors};
      return Settled{DecodeStatus::ReadOpenFailed, Note::None};
    case OpenOutcome::NotRegular:
      return Settled{DecodeStatus::ReadOpenFailed, Note::None};
  }
  FileIdentity identity;
  if (!read_identity(handle, &identity))
    return Settled{DecodeStatus::ReadFailed, Note::None};
  if (file.id_known && identity.id != file.id)
    return Settled{DecodeStatus::FileChanged, Note::None};
  if (on_kernel_file_system(handle))
    return Settled{DecodeStatus::FileChanged, Note::KernelSystem};
  if (!opened->insert(identity.id).second)
    return Settled{DecodeStatus::FileChanged, Note::SameFile};
  const std::int64_t size = identity.size;
  if (size < 0) return Settled{DecodeStatus::ReadFailed, Note::None};
  if (size > kMaxFileLength)
    return Settled{DecodeStatus::FileTooLarge, Note::None};
  return Settled{};
}

}  // namespace

int list_plan(const BatchPlan& plan, const BatchOutput& output) {
  report_places_left(plan, output.line);
  OpenRoot root;
  std::set<FileId> opened;
  int listed = 0;
  int refused = 0;
  for (const PlannedFile& file : plan.files) {
    const Settled seen = look_as_the_run(plan, file, &root, &opened);
    if (seen.status == DecodeStatus::Ok) {
      output.line(listed_line(name_reaching(plan, file)));
      ++listed;
      continue;
    }
    ++refused;
    const char* message = message_for(seen.status);
    if (seen.note == Note::SameFile) message = kSameFile;
    if (seen.note == Note::KernelSystem) message = kKernelKeeps;
    if (seen.note == Note::NoDescriptors) message = kNoDescriptors;
    output.line(file_line(name_reaching(plan, file), message));
  }
  report_entries_left(plan, output.line);
  const int left = refused + places_not_decoded(plan);
  output.line(dry_summary_line(listed, left));
  return left == 0 ? 0 : 1;
}
