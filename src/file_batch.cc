#include "file_batch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "batch_system.h"
#include "decode_outcome.h"
#include "name_match.h"
#include "signals.h"
#include "xor_codec.h"

namespace {

constexpr char kProgramFolderLeftAlone[] =
    ": Left alone: the tool and its drop targets are not decoded.\n";
constexpr char kFolderNotRead[] = ": Folder not read: its files are unknown.\n";

// The walk's state: which files and folders were already reached.
class Walk {
 public:
  Walk(const std::filesystem::path& program_folder, const BatchOutput& output,
       const WalkRules& rules)
      : output_(output), rules_(rules) {
    if (program_folder.empty()) return;
    // The program's folder is known by its identity and by that of each file in
    // it, since a name given can reach one of them through a link or by another
    // drive letter, and a hard link elsewhere is the same file.
    const Node folder = look_at(program_folder);
    if (!folder.id_known) return;
    program_folder_ = folder.id;
    has_program_folder_ = true;
    std::vector<FolderEntry> entries;
    if (!list_folder(program_folder, &entries)) return;
    for (const FolderEntry& entry : entries) {
      const Node node = look_at(entry.path);
      if (node.id_known) program_files_.insert(node.id);
    }
  }

  // A name given: a folder is walked, anything else is taken as a file.
  void take_name(const std::filesystem::path& name) {
    const Node node = look_at(name);
    if (node.kind == NodeKind::Folder) {
      walk_tree(name, node);
    } else {
      take_file(name, node);
    }
  }

  BatchPlan&& plan() { return std::move(plan_); }

 private:
  void take_file(const std::filesystem::path& name, const Node& node) {
    if (node.id_known) {
      if (has_program_folder_ && program_files_.contains(node.id)) {
        note_program_folder(name);
        return;
      }
      if (!files_.insert(node.id).second) return;
    }
    plan_.files.push_back(name);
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

  // Every file of the folder |root| and of the folders below it, without a
  // recursion as deep as the tree.
  void walk_tree(const std::filesystem::path& root, const Node& node) {
    if (!enter_folder(root, node)) return;
    std::vector<std::filesystem::path> pending{root};
    std::vector<FolderEntry> entries;
    while (!pending.empty()) {
      const std::filesystem::path folder = std::move(pending.back());
      pending.pop_back();
      if (!list_folder(folder, &entries)) {
        plan_.unread_folders.push_back(folder);
        continue;
      }
      std::ranges::sort(entries, {}, &FolderEntry::path);
      const std::size_t first_subfolder = pending.size();
      for (const FolderEntry& entry : entries) {
        if (entry.hidden && !rules_.hidden) {
          ++plan_.hidden;
        } else if (entry.link) {
          ++plan_.links;
        } else if (entry.folder) {
          const Node sub = look_at(entry.path);
          if (sub.kind != NodeKind::Folder || enter_folder(entry.path, sub))
            pending.push_back(entry.path);
        } else if (chosen(entry.path)) {
          take_file(entry.path, look_at(entry.path));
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

  // Whether a file met inside a folder is one the rules choose.
  bool chosen(const std::filesystem::path& file) const {
    if (rules_.extensions.empty()) return true;
    return std::ranges::any_of(
        rules_.extensions,
        [&file](const std::filesystem::path::string_type& extension) {
          return has_extension(file.filename(), extension);
        });
  }

  const BatchOutput& output_;
  const WalkRules& rules_;
  bool has_program_folder_ = false;
  NodeId program_folder_;
  std::set<NodeId> program_files_;
  std::set<NodeId> files_;
  std::set<NodeId> folders_;
  BatchPlan plan_;
};

// "1 NOUN" or "N NOUNS".
std::string count_of(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const BatchOutput& output, const WalkRules& rules) {
  Walk walk(program_folder, output, rules);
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
  for (const std::filesystem::path& file : plan.files) {
    if (output.progress) output.progress(done, found);
    const DecodeStatus status = decode_file_in_place(file, key);
    ++done;
    if (status == DecodeStatus::Ok) {
      ++decoded;
    } else if (const char* message = message_for(status)) {
      output.line(display_name(file) + ": " + message);
    }
    // From here on the termination signals that were held back while the
    // file was at stake end the run, as they end one run of the tool: with
    // its outcome settled and no other file started. A damaged file must
    // show in the status, so after one the signals stay held back to the
    // end and a pending one only stops the batch. One that came just as the
    // last file was decoded is too late to stop anything.
    if (left_damaged(status)) held_to_the_end = true;
    if (held_to_the_end) {
      if (termination_pending()) break;
      continue;
    }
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
