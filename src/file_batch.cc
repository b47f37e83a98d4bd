#include "file_batch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "batch_system.h"
#include "decode_outcome.h"
#include "signals.h"
#include "xor_codec.h"

namespace {

constexpr char kProgramFolderLeftAlone[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
constexpr char kFolderNotRead[] = ": Folder not read: its files are unknown.\n";
constexpr char kStoppedBySignal[] = ": Not decoded: stopped by a signal.\n";

// The walk's state: which files and folders were already reached.
class Walk {
 public:
  Walk(const std::filesystem::path& program_folder, const BatchOutput& output)
      : output_(output) {
    if (program_folder.empty()) return;
    // The program's folder is known by its identity and by that of each
    // file in it, since a name given can reach one of them through a link
    // or by another drive letter, and a hard link elsewhere is the same
    // file.
    FileHandle folder;
    FileIdentity identity;
    if (open_folder(FilePlace{program_folder}, &folder) !=
            OpenOutcome::Opened ||
        !read_identity(folder, &identity))
      return;
    program_folder_ = identity.id;
    has_program_folder_ = true;
    std::vector<FolderEntry> entries;
    if (!list_folder(folder, &entries)) return;
    for (const FolderEntry& entry : entries) {
      if (entry.node.id_known) program_files_.insert(entry.node.id);
    }
  }

  // A name given: a folder is walked, anything else is taken as a file.
  void take_name(const std::filesystem::path& name) {
    const Node node = look_at(name);
    if (node.kind == NodeKind::Folder) {
      walk_tree(name, node);
    } else {
      PlannedFile file;
      file.path = name;
      take_file(std::move(file), node);
    }
  }

  BatchPlan&& plan() { return std::move(plan_); }

 private:
  void take_file(PlannedFile file, const Node& node) {
    if (node.id_known) {
      if (has_program_folder_ && program_files_.contains(node.id)) {
        note_program_folder(file.path);
        return;
      }
      if (!files_.insert(node.id).second) return;
      file.id_known = true;
      file.id = node.id;
    }
    plan_.files.push_back(std::move(file));
    tell_progress();
  }

  // Returns whether the folder |node| at |name| is one to walk: not the
  // program's folder, nor one walked already.
  bool enter_folder(const std::filesystem::path& name, const Node& node) {
    if (!node.id_known) return true;
    if (has_program_folder_ && node.id == program_folder_) {
      note_program_folder(name);
      return false;
    }
    return folders_.insert(node.id).second;
  }

  // A folder still to be listed: its name as lines show it, its name below
  // the folder given, and what the look at it found.
  struct Pending {
    std::filesystem::path path;
    std::filesystem::path below;
    Node node;
  };

  // Opens the folder |pending| names, below |root| unless it is the root
  // itself, and returns whether it is still the folder the look found.
  static bool open_as_found(const Pending& pending, const FileHandle& root,
                            FileHandle* folder) {
    if (pending.below.empty()) {
      FileIdentity identity;
      return read_identity(root, &identity) &&
             (!pending.node.id_known || identity.id == pending.node.id);
    }
    FileIdentity identity;
    return open_folder(FilePlace{pending.below, &root}, folder) ==
               OpenOutcome::Opened &&
           read_identity(*folder, &identity) &&
           (!pending.node.id_known || identity.id == pending.node.id);
  }

  // Every file of the folder |root| and of the folders below it, without a
  // recursion as deep as the tree. Each folder is opened below |root|
  // without following a link, and listed only if it is still the folder
  // found, so that no folder swapped for a link while the walk goes leads
  // it out of the tree or through a folder twice.
  void walk_tree(const std::filesystem::path& root, const Node& node) {
    if (!enter_folder(root, node)) return;
    FileHandle root_folder;
    if (open_folder(FilePlace{root}, &root_folder) != OpenOutcome::Opened) {
      plan_.unread_folders.push_back(root);
      return;
    }
    const int index = static_cast<int>(plan_.folders.size());
    plan_.folders.push_back(PlannedFolder{root, node.id});
    std::vector<Pending> pending{Pending{root, {}, node}};
    std::vector<FolderEntry> entries;
    while (!pending.empty()) {
      const Pending folder = std::move(pending.back());
      pending.pop_back();
      FileHandle opened;
      if (!open_as_found(folder, root_folder, &opened) ||
          !list_folder(opened.is_open() ? opened : root_folder, &entries)) {
        plan_.unread_folders.push_back(folder.path);
        continue;
      }
      std::ranges::sort(entries, {}, &FolderEntry::name);
      const std::size_t first_subfolder = pending.size();
      for (const FolderEntry& entry : entries) {
        const std::filesystem::path path = folder.path / entry.name;
        const std::filesystem::path below = folder.below / entry.name;
        if (entry.hidden) {
          ++plan_.hidden;
        } else if (entry.link) {
          ++plan_.links;
        } else if (entry.folder) {
          if (enter_folder(path, entry.node))
            pending.push_back(Pending{path, below, entry.node});
        } else {
          PlannedFile file;
          file.path = path;
          file.folder = index;
          file.below = below;
          take_file(std::move(file), entry.node);
        }
      }
      // Taken from the back: the first subfolder by name is walked first.
      std::reverse(
          pending.begin() + static_cast<std::ptrdiff_t>(first_subfolder),
          pending.end());
    }
  }

  void note_program_folder(const std::filesystem::path& name) {
    if (plan_.program_folder_reached.empty())
      plan_.program_folder_reached = name;
  }

  void tell_progress() const {
    if (output_.progress)
      output_.progress(0, static_cast<int>(plan_.files.size()));
  }

  const BatchOutput& output_;
  bool has_program_folder_ = false;
  FileId program_folder_;
  std::set<FileId> program_files_;
  std::set<FileId> files_;
  std::set<FileId> folders_;
  BatchPlan plan_;
};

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

// "1 NOUN" or "N NOUNS".
std::string count_of(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const BatchOutput& output) {
  Walk walk(program_folder, output);
  for (const std::filesystem::path& name : names) walk.take_name(name);
  return walk.plan();
}

int run_batch(const std::vector<std::filesystem::path>& names,
              const std::filesystem::path& program_folder, std::uint8_t key,
              const BatchOutput& output) {
  const BatchPlan plan = plan_batch(names, program_folder, output);
  for (const std::filesystem::path& folder : plan.unread_folders)
    output.line(display_name(folder) + kFolderNotRead);
  if (!plan.program_folder_reached.empty())
    output.line(display_name(plan.program_folder_reached) +
                kProgramFolderLeftAlone);
  const int found = static_cast<int>(plan.files.size());
  int decoded = 0;
  int done = 0;
  bool held_to_the_end = false;
  OpenRoot root;
  for (const PlannedFile& file : plan.files) {
    if (output.progress) output.progress(done, found);
    if (held_to_the_end && termination_pending()) {
      // Stopped before it was started.
      output.line(display_name(file.path) + kStoppedBySignal);
      continue;
    }
    DecodeRequest request;
    request.check_file = file.id_known;
    request.file = file.id;
    // The signals may be held back here, after a damaged file, and are in
    // a batch that holds them throughout: a wait must still end at one.
    request.breakable_waits = true;
    DecodeStatus status = DecodeStatus::Ok;
    if (file.folder < 0) {
      request.place.name = file.path;
    } else {
      status = root.open(plan, file.folder);
      request.place = FilePlace{file.below, &root.folder()};
    }
    if (status == DecodeStatus::Ok) status = decode_file_in_place(request, key);
    ++done;
    // A damaged file must show in the status, so after one the signals
    // stay held back to the end and a pending one only stops the batch.
    if (left_damaged(status)) held_to_the_end = true;
    if (status == DecodeStatus::Ok) {
      ++decoded;
    } else if (const char* message = message_for(status)) {
      output.line(display_name(file.path) + ": " + message);
    } else if (held_to_the_end) {
      output.line(display_name(file.path) + kStoppedBySignal);
    }
    // From here on the termination signals that were held back while the
    // file was at stake end the run, as they end one run of the tool: with
    // its outcome settled and no other file started. One that came just as
    // the last file was decoded is too late to stop anything.
    if (held_to_the_end) continue;
    if (status == DecodeStatus::Ok && done == found && termination_pending())
      continue;
    end_by_pending_signal();
  }
  if (output.progress) output.progress(done, found);
  if (plan.hidden > 0)
    output.line("Left alone: " +
                count_of(plan.hidden, "hidden or system file or folder.\n",
                         "hidden or system files and folders.\n"));
  if (plan.links > 0)
    output.line("Left alone: " +
                count_of(plan.links, "link inside a folder, not followed.\n",
                         "links inside folders, not followed.\n"));
  const int not_decoded =
      found - decoded + static_cast<int>(plan.unread_folders.size());
  output.line(std::to_string(decoded) + " decoded, " +
              std::to_string(not_decoded) + " not decoded.\n");
  return not_decoded == 0 ? 0 : 1;
}
