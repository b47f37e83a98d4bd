#include "folder_walk.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

#include "batch_system.h"
#include "name_match.h"

namespace {

// Joins the names of the folders of |tree| from |node| up to the one at
// |depth|, in order down, then |last| when it is not empty, as
// std::filesystem::path's operator/ would: the first two by that operator,
// since a name given may end in a separator or be a drive alone, then each
// with one separator.
std::filesystem::path::string_type joined(const std::vector<TreeFolder>& tree,
                                          int node, int depth,
                                          const std::filesystem::path& last) {
  std::vector<const std::filesystem::path*> names;
  if (!last.empty()) names.push_back(&last);
  for (int at = node; at >= 0;) {
    const TreeFolder& folder = tree[static_cast<std::size_t>(at)];
    if (folder.depth < depth) break;
    names.push_back(&folder.name);
    at = folder.parent;
  }
  std::filesystem::path::string_type text;
  if (names.empty()) return text;
  auto next = names.rbegin();
  text = (*next)->native();
  if (++next == names.rend()) return text;
  text = (std::filesystem::path(std::move(text)) / **next).native();
  text.reserve(
      std::accumulate(next + 1, names.rend(), text.size(),
                      [](std::size_t sum, const std::filesystem::path* name) {
                        return sum + 1 + name->native().size();
                      }));
  for (++next; next != names.rend(); ++next) {
    text += std::filesystem::path::preferred_separator;
    text += (*next)->native();
  }
  return text;
}

// The name of the folder |node| of |tree| below the folder given that holds
// it.
std::filesystem::path folder_below(const std::vector<TreeFolder>& tree,
                                   int node) {
  return joined(tree, node, 1, {});
}

// The walk's state: which files and folders were already reached.
class Walk {
 public:
  Walk(const std::filesystem::path& program_folder, const FoundFiles& found,
       const WalkRules& rules)
      : found_(found), rules_(rules) {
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
      file.name = name;
      take_file(std::move(file), node);
    }
  }

  BatchPlan&& plan() { return std::move(plan_); }

 private:
  void take_file(PlannedFile file, const Node& node) {
    if (node.id_known) {
      if (has_program_folder_ && program_files_.contains(node.id)) {
        if (plan_.program_folder_reached.empty())
          plan_.program_folder_reached = name_reaching(plan_, file);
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

  // Returns whether the folder found as |node| is one to walk: not the
  // program's folder, nor one walked already. |name| makes the name that
  // reached it, needed only when it is the program's.
  template <typename Name>
  bool enter_folder(const Node& node, const Name& name) {
    if (!node.id_known) return true;
    if (has_program_folder_ && node.id == program_folder_) {
      if (plan_.program_folder_reached.empty())
        plan_.program_folder_reached = name();
      return false;
    }
    return folders_.insert(node.id).second;
  }

  // A folder still to be listed: what the look at it found, and its place
  // in the plan's tree, which holds its name.
  struct Pending {
    Node node;
    int tree = -1;
  };

  // Opens the folder |pending| names, below |root| unless it is the root
  // itself, and returns whether it is still the folder the look found; sets
  // |*listed| to its descriptor. A name short enough is resolved below
  // |root| in one call; a longer one through |*chain|, from the folder that
  // holds it, where the chain can be trusted.
  bool open_as_found(const Pending& pending, const FileHandle& root,
                     FolderChain* chain, FileHandle* folder,
                     const FileHandle** listed) const {
    *listed = folder;
    const TreeFolder& found =
        plan_.tree[static_cast<std::size_t>(pending.tree)];
    if (found.depth == 0) {
      *listed = &root;
      FileIdentity identity;
      return read_identity(root, &identity) &&
             (!pending.node.id_known || identity.id == pending.node.id);
    }
    if (!fits_one_open(found.length_below) && chain->trusted())
      return chain->reach(pending.tree, root, listed) == OpenOutcome::Opened;
    FileIdentity identity;
    return open_folder(FilePlace{folder_below(plan_.tree, pending.tree), &root},
                       folder) == OpenOutcome::Opened &&
           read_identity(*folder, &identity) &&
           (!pending.node.id_known || identity.id == pending.node.id);
  }

  // The name that reached the folder |pending|, for its line.
  std::filesystem::path name_of(const Pending& pending) const {
    return name_reaching(plan_.tree, pending.tree);
  }

  // Opens the folder given |root| again by its name into |*folder|, and
  // returns whether it is still the folder |node| the look found.
  static bool reopen_root(const std::filesystem::path& root, const Node& node,
                          FileHandle* folder) {
    FileIdentity identity;
    return open_folder(FilePlace{root}, folder) == OpenOutcome::Opened &&
           read_identity(*folder, &identity) &&
           (!node.id_known || identity.id == node.id);
  }

  // The descriptors the walk keeps for the folders on its way down (see
  // FolderChain): at most this many, as the limit on descriptors leaves,
  // less the one a listing takes and the one the next open takes.
  static constexpr int kKeptMost = 64;

  // Every file of the folder |root| and of the folders below it, without a
  // recursion as deep as the tree. Each folder is opened below |root|
  // without following a link (past the length one call resolves, below the
  // folder that holds it, through descriptors kept on the way: see
  // FolderChain), and listed only if it is still the folder found, so that
  // no folder swapped for a link while the walk goes leads it out of the
  // tree or through a folder twice.
  void walk_tree(const std::filesystem::path& root, const Node& node) {
    if (!enter_folder(node, [&root] { return root; })) return;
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
    const int top = static_cast<int>(plan_.tree.size());
    plan_.tree.push_back(TreeFolder{-1, 0, root, 0, node.id_known, node.id});
    FolderChain chain(&plan_.tree, descriptors_free(kKeptMost + 2) - 2);
    std::vector<Pending> pending{Pending{node, top}};
    std::vector<FolderEntry> entries;
    while (!pending.empty()) {
      const Pending folder = pending.back();
      pending.pop_back();
      FileHandle opened;
      const FileHandle* listed = nullptr;
      if (!open_as_found(folder, root_folder, &chain, &opened, &listed)) {
        plan_.unread_folders.push_back(name_of(folder));
        continue;
      }
      // Opened, not yet listed: nothing below it is looked at.
      if (kernel_keeps(*listed, folder.node)) {
        plan_.kernel_folders.push_back(name_of(folder));
        continue;
      }
      bool read = list_folder(*listed, &entries);
      if (!read && (errno == EMFILE || errno == ENFILE) &&
          listed != &root_folder) {
        // Short of descriptors: the folder given is let go while one below
        // it is listed, and opened again by its name after, where it must
        // still be the folder found, as the engine opens it.
        if (listed == &opened) {
          chain.clear();
          root_folder = FileHandle();
          read = list_folder(*listed, &entries);
          if (!reopen_root(root, node, &root_folder)) {
            plan_.unread_folders.push_back(name_of(folder));
            for (const Pending& left : pending)
              plan_.unread_folders.push_back(name_of(left));
            return;
          }
        }
      }
      // A folder reached through the chain is listed only if the way to it
      // was still in place once the listing was over.
      if (!read ||
          (listed != &opened && listed != &root_folder && !chain.in_place())) {
        plan_.unread_folders.push_back(name_of(folder));
        continue;
      }
      const int holder = folder.tree;
      const std::size_t at = static_cast<std::size_t>(holder);
      const int depth = plan_.tree[at].depth + 1;
      // A name below the folder given: its own, after the way to its folder.
      const std::size_t way = depth == 1 ? 0 : plan_.tree[at].length_below + 1;
      // By the names' own strings: an entry's name is one component, which
      // path's comparison orders as its string, only at far more cost.
      std::ranges::sort(entries, {}, [](const FolderEntry& entry) {
        return std::basic_string_view<std::filesystem::path::value_type>(
            entry.name.native());
      });
      const std::size_t first_subfolder = pending.size();
      for (FolderEntry& entry : entries) {
        if (entry.hidden && !rules_.hidden) {
          ++plan_.hidden;
        } else if (entry.link) {
          ++plan_.links;
        } else if (entry.folder) {
          const auto name = [this, holder, &entry] {
            return std::filesystem::path(name_reaching(plan_.tree, holder)) /
                   entry.name;
          };
          if (enter_folder(entry.node, name)) {
            const int tree = static_cast<int>(plan_.tree.size());
            const std::size_t length = way + entry.name.native().size();
            plan_.tree.push_back(
                TreeFolder{holder, depth, std::move(entry.name), length,
                           entry.node.id_known, entry.node.id});
            pending.push_back(Pending{entry.node, tree});
          }
        } else if (chosen(entry.name)) {
          PlannedFile file;
          file.name = std::move(entry.name);
          file.folder = index;
          file.holder = holder;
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

  void tell_progress() const {
    if (found_) found_(static_cast<int>(plan_.files.size()));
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

  const FoundFiles& found_;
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

std::filesystem::path name_below(const BatchPlan& plan,
                                 const PlannedFile& file) {
  if (file.holder < 0) return file.name;
  return joined(plan.tree, file.holder, 1, file.name);
}

std::size_t length_below(const BatchPlan& plan, const PlannedFile& file) {
  if (file.holder < 0) return file.name.native().size();
  const TreeFolder& holder = plan.tree[static_cast<std::size_t>(file.holder)];
  return (holder.depth == 0 ? 0 : holder.length_below + 1) +
         file.name.native().size();
}

std::filesystem::path::string_type name_reaching(const BatchPlan& plan,
                                                 const PlannedFile& file) {
  if (file.holder < 0) return file.name.native();
  return joined(plan.tree, file.holder, 0, file.name);
}

std::filesystem::path name_reaching(const std::vector<TreeFolder>& tree,
                                    int node) {
  return joined(tree, node, 0, {});
}

FolderChain::FolderChain(const std::vector<TreeFolder>* tree, int keep)
    : tree_(tree), keep_(static_cast<std::size_t>(std::max(keep, 1))) {}

bool FolderChain::trusted() {
  if (!watch_tried_) {
    watch_tried_ = true;
    watching_ = start_move_watch(&watch_);
  }
  return watching_;
}

void FolderChain::truncate(std::size_t size) {
  while (levels_.size() > size) {
    stop_watching(watch_, levels_.back().watch);
    levels_.pop_back();
  }
  while (!held_.empty() && held_.back() >= size) held_.pop_back();
  if (first_unwatched_ >= size) first_unwatched_ = SIZE_MAX;
}

bool FolderChain::forget_moved() {
  const std::size_t before = levels_.size();
  std::size_t kept = before;
  if (!watching_ || !read_moves(watch_, &moved_)) {
    kept = 0;
  } else {
    // Rare: a move or a removal of a folder on the way.
    for (const int number : moved_) {
      for (std::size_t index = 0; index < kept; ++index) {
        if (levels_[index].watch == number) kept = index;
      }
    }
  }
  // A folder not watched is trusted only in the call that opened it.
  kept = std::min(kept, first_unwatched_);
  truncate(kept);
  return kept == before;
}

void FolderChain::let_go(std::size_t index) {
  levels_[index].held = FileHandle();
  const auto at = std::ranges::find(held_, index);
  if (at != held_.end()) held_.erase(at);
}

OpenOutcome FolderChain::open_level(std::size_t index,
                                    const FileHandle& above) {
  const TreeFolder& found =
      (*tree_)[static_cast<std::size_t>(levels_[index].node)];
  FileHandle opened;
  const OpenOutcome outcome =
      open_folder(FilePlace{found.name, &above}, &opened);
  if (outcome != OpenOutcome::Opened)
    return outcome == OpenOutcome::NotRegular ? OpenOutcome::NotBelow : outcome;
  FileIdentity identity;
  if (!read_identity(opened, &identity)) return OpenOutcome::Failed;
  if (found.id_known && identity.id != found.id) return OpenOutcome::NotBelow;
  levels_[index].held = std::move(opened);
  held_.push_back(index);
  return OpenOutcome::Opened;
}

void FolderChain::thin() {
  // The deepest level stays: it is the one reached, or the next one's way.
  while (held_.size() > keep_) {
    // Let go of the kept level whose neighbours are closest together, so
    // that the gaps grow with the distance from the deepest; the folder
    // given, above the first level, is always open.
    std::size_t best = 0;
    std::size_t best_gap = SIZE_MAX;
    for (std::size_t i = 0; i + 1 < held_.size(); ++i) {
      const std::size_t above = i == 0 ? 0 : held_[i - 1] + 1;
      const std::size_t gap = held_[i + 1] + 1 - above;
      if (gap < best_gap) {
        best_gap = gap;
        best = i;
      }
    }
    levels_[held_[best]].held = FileHandle();
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(best));
  }
}

OpenOutcome FolderChain::reach(int node, const FileHandle& root,
                               const FileHandle** folder) {
  (void)trusted();
  (void)forget_moved();
  const std::vector<TreeFolder>& tree = *tree_;
  // Up from |node| to the first folder on the way kept from before.
  way_.clear();
  int at = node;
  while (tree[static_cast<std::size_t>(at)].depth > 0) {
    const auto index =
        static_cast<std::size_t>(tree[static_cast<std::size_t>(at)].depth - 1);
    if (index < levels_.size() && levels_[index].node == at) break;
    way_.push_back(at);
    at = tree[static_cast<std::size_t>(at)].parent;
  }
  truncate(static_cast<std::size_t>(tree[static_cast<std::size_t>(at)].depth));
  // The levels let go below the deepest one kept, opened again by their
  // names, each below the one before; only the last one is kept.
  std::size_t first = held_.empty() ? 0 : held_.back() + 1;
  for (std::size_t index = first; index < levels_.size(); ++index) {
    const FileHandle& above = index == 0 ? root : levels_[index - 1].held;
    const OpenOutcome outcome = open_level(index, above);
    if (outcome != OpenOutcome::Opened) {
      truncate(index);
      return outcome;
    }
    if (index > first) let_go(index - 1);
  }
  // Then down to |node|, each new folder watched before it is trusted.
  for (auto next = way_.rbegin(); next != way_.rend(); ++next) {
    thin();
    const std::size_t index = levels_.size();
    levels_.push_back(Level{*next, FileHandle(), -1});
    // Taken after the push, which may move the levels.
    const FileHandle& above = index == 0 ? root : levels_[index - 1].held;
    OpenOutcome outcome = open_level(index, above);
    if (outcome == OpenOutcome::Opened && watching_) {
      Level& level = levels_[index];
      const TreeFolder& found = tree[static_cast<std::size_t>(*next)];
      level.watch = watch_folder(watch_, level.held, found.id);
      // Watched from here on: still named where it was opened, it was in
      // place when the watch began.
      FileIdentity named;
      if (level.watch >= 0 &&
          (!read_place_identity(FilePlace{found.name, &above}, &named) ||
           named.id != found.id))
        outcome = OpenOutcome::NotBelow;
    }
    if (outcome != OpenOutcome::Opened) {
      truncate(index);
      return outcome;
    }
    if (levels_[index].watch < 0 && first_unwatched_ == SIZE_MAX)
      first_unwatched_ = index;
  }
  thin();
  *folder = &levels_.back().held;
  return OpenOutcome::Opened;
}

bool FolderChain::in_place() {
  return forget_moved() && first_unwatched_ == SIZE_MAX;
}

BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const FoundFiles& found, const WalkRules& rules) {
  Walk walk(program_folder, found, rules);
  for (const std::filesystem::path& name : names) walk.take_name(name);
  return walk.plan();
}
