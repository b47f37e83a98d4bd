#include "folder_walk.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "batch_system.h"
#include "name_match.h"

namespace {

// The walk's state: which files and folders were already reached.
class Walk {
 public:
  Walk(const std::filesystem::path& program_folder, const BatchOutput& output,
       const WalkRules& rules)
      : output_(output), rules_(rules) {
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

  // A name given: a folder is walked, anything else is taken as a file;
  // either is left alone where the kernel keeps it, known by the look
  // alone, since opening a file there can act on the system.
  void take_name(const std::filesystem::path& name) {
    const Node node = look_at(name);
    if (node.kind == NodeKind::Folder) {
      walk_tree(name, node);
    } else if (node.kernel) {
      if (!node.id_known || files_.insert(node.id).second)
        plan_.kernel_folders.push_back(name);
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
    file.size = node.size;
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
    if (node.kernel) {
      plan_.kernel_folders.push_back(root);
      return;
    }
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
      if (!open_as_found(folder, root_folder, &opened)) {
        plan_.unread_folders.push_back(folder.path);
        continue;
      }
      const FileHandle& listed = opened.is_open() ? opened : root_folder;
      // Opened, not yet listed: nothing below it is looked at.
      if (kernel_keeps(listed, folder.node)) {
        plan_.kernel_folders.push_back(folder.path);
        continue;
      }
      if (!list_folder(listed, &entries)) {
        plan_.unread_folders.push_back(folder.path);
        continue;
      }
      // By the names' own strings: an entry's name is one component, which
      // path's comparison orders as its string, only at far more cost.
      std::ranges::sort(entries, {}, [](const FolderEntry& entry) {
        return std::basic_string_view<std::filesystem::path::value_type>(
            entry.name.native());
      });
      const std::size_t first_subfolder = pending.size();
      for (const FolderEntry& entry : entries) {
        std::filesystem::path path = folder.path / entry.name;
        std::filesystem::path below = folder.below / entry.name;
        if (entry.hidden && !rules_.hidden) {
          ++plan_.hidden;
        } else if (entry.link) {
          ++plan_.links;
        } else if (entry.folder) {
          if (enter_folder(path, entry.node))
            pending.push_back(
                Pending{std::move(path), std::move(below), entry.node});
        } else if (chosen(entry.name)) {
          PlannedFile file;
          file.path = std::move(path);
          file.folder = index;
          file.below = std::move(below);
          take_file(std::move(file), entry.node);
        }
      }
      // Taken from the back: the first subfolder by name is walked first.
      std::reverse(
          pending.begin() + static_cast<std::ptrdiff_t>(first_subfolder),
          pending.end());
    }
  }

  // Whether the open |folder|, found as |node|, lies on a file system that
  // the kernel keeps; asked of the system once for each device, so once
  // for each mount the walk comes to.
  bool kernel_keeps(const FileHandle& folder, const Node& node) {
    if (!node.id_known) return on_kernel_file_system(folder);
    const auto known = kernel_devices_.find(node.id.volume);
    if (known != kernel_devices_.end()) return known->second;
    const bool kept = on_kernel_file_system(folder);
    kernel_devices_.emplace(node.id.volume, kept);
    return kept;
  }

  void note_program_folder(const std::filesystem::path& name) {
    if (plan_.program_folder_reached.empty())
      plan_.program_folder_reached = name;
  }

  void tell_progress() const {
    if (output_.progress)
      output_.progress(0, static_cast<int>(plan_.files.size()));
  }

  // Whether a file named |name| met inside a folder is one the rules
  // choose.
  bool chosen(const std::filesystem::path& name) const {
    if (rules_.extensions.empty()) return true;
    return std::ranges::any_of(
        rules_.extensions,
        [&name](const std::filesystem::path::string_type& extension) {
          return has_extension(name, extension);
        });
  }

  const BatchOutput& output_;
  const WalkRules& rules_;
  bool has_program_folder_ = false;
  FileId program_folder_;
  std::set<FileId> program_files_;
  std::set<FileId> files_;
  std::set<FileId> folders_;
  std::map<std::uint64_t, bool> kernel_devices_;  // by device: the kernel's?
  BatchPlan plan_;
};

}  // namespace

BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const BatchOutput& output, const WalkRules& rules) {
  Walk walk(program_folder, output, rules);
  for (const std::filesystem::path& name : names) walk.take_name(name);
  return walk.plan();
}
