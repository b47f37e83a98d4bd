#include "batch_program.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "batch_engine.h"
#include "batch_options.h"
#include "batch_system.h"
#include "console.h"
#include "key_table.h"
#include "memory_budget.h"
#include "mode_number.h"
#include "name_list.h"
#include "name_quoting.h"
#include "progress_line.h"
#include "signals.h"
#include "system_limits.h"

namespace {

constexpr char kTryHelp[] =
    "Try 'dorv_dec_batch --help' for more information.\n";

std::string help_text() {
  return "Usage: dorv_dec_batch [OPTION]... NUM NAME...\n"
         "  or:  dorv_dec_batch [OPTION]... --files0-from=FILE NUM\n"
         "Decode (or encode) in place, with mode NUM, every file named and "
         "every file\n"
         "of every folder named and of the folders below it, each file "
         "once, several\n"
         "at once. NUM is read as dorv_dec reads it, and must start with "
         "a number\n"
         "(after white space and a sign): text without one is refused, not "
         "mode 0.\n"
         "\n"
         "  -j, --jobs=N            decode N files at once (default: the "
         "number of\n"
         "                          processors, lowered so that the largest "
         "files\n"
         "                          found fit the memory budget together)\n"
         "  -e, --extension=EXT     inside folders, take only names ending "
         "in .EXT;\n"
         "                          may be given more than once\n"
         "      --hidden            take hidden entries inside folders too\n"
         "      --files0-from=FILE  decode the names listed in FILE, each "
         "ended by a\n"
         "                          NUL byte; - for standard input\n"
         "  -n, --dry-run           list each file that would be decoded, "
         "and the\n"
         "                          counts; open nothing for writing\n"
         "      --no-preserve-root  decode the root folder too, if named\n"
         "      --help              show this help and exit\n"
         "      --version           show the version and exit\n"
         "\n"
         "Inside folders, links are not followed and hidden entries are "
         "left alone;\n"
         "a name given is taken whatever it is. The program's own folder is "
         "never\n"
         "decoded, nor the kernel's own file systems (/proc, /sys and the "
         "like), nor\n"
         "the root folder without --no-preserve-root. The buffers of the "
         "files in\n"
         "flight stay within a memory budget: half of the memory this "
         "process may\n"
         "use (the physical memory, or its container's limit or the "
         "address space\n"
         "left under ulimit -v where that is lower); a file larger than "
         "the budget\n"
         "waits until it can be decoded alone.\n"
         "The budget here: " +
         size_for_people(batch_memory_budget()) +
         ".\n"
         "\n"
         "Each file not decoded gets a line NAME: MESSAGE, then a line "
         "counts the\n"
         "files decoded and not. A name with a control character, or one "
         "that starts\n"
         "with ' or $', is quoted as a POSIX shell reads it back.\n"
         "\n"
         "Exit status: 0 if every file found was decoded, 1 if any was "
         "not, 2 for\n"
         "a usage error, or when the program's own folder cannot be told. A "
         "batch\n"
         "stopped by a signal ends by that signal.\n";
}

// Where the lines go: standard output, with the progress line on standard
// error kept out of their way.
struct Output {
  ProgressLine progress{standard_error_is_terminal()};

  void line(const std::string& text) { progress.line(text); }
};

// Returns the first of |names| that reaches the root folder of its file
// system, known by its identity whatever the name ("/.", "/usr/..", a link
// to it), or nullptr when none does. Nothing is opened.
const std::filesystem::path* root_folder_among(
    const std::vector<std::filesystem::path>& names) {
  std::filesystem::path root;
  Node root_node;
  for (const std::filesystem::path& name : names) {
    const Node node = look_at(name);
    if (node.kind != NodeKind::Folder || !node.id_known) continue;
    std::error_code error;
    const std::filesystem::path its_root =
        std::filesystem::absolute(name, error).root_path();
    if (error) continue;
    if (its_root != root) {
      root = its_root;
      root_node = look_at(root);
    }
    if (root_node.id_known && root_node.id == node.id) return &name;
  }
  return nullptr;
}

}  // namespace

std::int64_t batch_memory_budget() { return default_budget(usable_memory()); }

int run_batch_request(const BatchRequest& request) {
  Output out;
  const FoundFiles found = [&out](int files) {
    BatchProgress progress;
    progress.walking = true;
    progress.files_found = files;
    out.progress.show(progress);
  };
  // Without it, the batch could decode the very programs that decode, and
  // the tool would be lost with the files.
  const std::filesystem::path own = program_folder();
  if (own.empty() || look_at(own).kind != NodeKind::Folder) {
    out.line(
        "dorv_dec_batch: cannot tell which folder this program is in, whose "
        "files must be left alone; nothing decoded\n");
    return 2;
  }
  const BatchPlan plan = plan_batch(request.names, own, found, request.rules);
  BatchOutput output;
  output.line = [&out](const std::string& text) { out.line(text); };
  output.progress = [&out](const BatchProgress& progress) {
    out.progress.show(progress);
  };
  if (request.dry_run) return list_plan(plan, output);
  std::vector<std::int64_t> sizes(plan.files.size());
  std::ranges::transform(plan.files, sizes.begin(), &PlannedFile::size);
  EngineSettings settings;
  settings.key = request.key;
  settings.budget = batch_memory_budget();
  settings.jobs = request.jobs > 0 ? request.jobs
                                   : default_jobs(usable_processors(),
                                                  settings.budget, sizes);
  const int status = decode_plan(plan, settings, output);
  out.progress.wipe();
  return status;
}

int run_batch_program(int argc, const NativeChar* const* argv) {
  // Before anything is written: a closed pipe must not end the run.
  prepare_signals_for_run();
  BatchOptions options;
  const std::string error = parse_batch_options(argc, argv, &options);
  if (!error.empty()) {
    write_output(error + kTryHelp);
    return 2;
  }
  if (options.help) {
    write_output(help_text());
    return 0;
  }
  if (options.version) {
    write_output("dorv_dec_batch " DORV_DEC_VERSION_TEXT "\n");
    return 0;
  }
  BatchRequest& request = options.request;
  if (options.names_from_list &&
      !read_name_list(options.list, &request.names)) {
    write_output("dorv_dec_batch: cannot read the names from " +
                 always_quoted(display_name(options.list.native())) + "\n");
    return 2;
  }
  if (!options.no_preserve_root) {
    if (const std::filesystem::path* root = root_folder_among(request.names)) {
      write_output(
          "dorv_dec_batch: " + always_quoted(display_name(root->native())) +
          " is the root folder, not decoded without "
          "--no-preserve-root\n" +
          kTryHelp);
      return 2;
    }
  }
  request.key = key_for_mode(parse_mode_number(options.mode_text.c_str()));
  return run_batch_request(request);
}
