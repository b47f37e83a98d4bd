#include "batch_report.h"

#include "batch_system.h"
#include "name_quoting.h"

namespace {

// "1 NOUN" or "N NOUNS".
std::string count_of(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string shown_name(const std::filesystem::path::string_type& name) {
  return quoted_name(display_name(name));
}

}  // namespace

const char kStoppedBySignal[] = "Not decoded: stopped by a signal.\n";
const char kSameFile[] =
    "Left alone: the same file as another name of this batch.\n";
const char kKernelKeeps[] =
    "Left alone: the kernel's own file system, not decoded.\n";
const char kNoDescriptors[] =
    "Not decoded: too few file descriptors free (see ulimit -n).\n";

void report_places_left(const BatchPlan& plan, const LineSink& line) {
  for (const std::filesystem::path& folder : plan.unread_folders)
    line(file_line(folder.native(),
                   "Folder not read: its files are unknown.\n"));
  for (const std::filesystem::path& name : plan.kernel_folders)
    line(file_line(name.native(), kKernelKeeps));
  if (!plan.program_folder_reached.empty())
    line(file_line(plan.program_folder_reached.native(),
                   "Left alone: the tool and its drop targets are not "
                   "decoded.\n"));
}

void report_entries_left(const BatchPlan& plan, const LineSink& line) {
  if (plan.hidden > 0)
    line("Left alone: " + count_of(plan.hidden,
                                   "hidden or system file or folder.\n",
                                   "hidden or system files and folders.\n"));
  if (plan.links > 0)
    line("Left alone: " + count_of(plan.links,
                                   "link inside a folder, not followed.\n",
                                   "links inside folders, not followed.\n"));
}

int places_not_decoded(const BatchPlan& plan) {
  return static_cast<int>(plan.unread_folders.size() +
                          plan.kernel_folders.size());
}

std::string file_line(const std::filesystem::path::string_type& name,
                      const char* message) {
  return shown_name(name) + ": " + message;
}

std::string listed_line(const std::filesystem::path::string_type& name) {
  return shown_name(name) + "\n";
}

std::string not_started_line(int count) {
  return "Stopped by a signal: " +
         count_of(count, "file not started.\n", "files not started.\n");
}

std::string summary_line(int decoded, int not_decoded) {
  return std::to_string(decoded) + " decoded, " + std::to_string(not_decoded) +
         " not decoded.\n";
}

std::string dry_summary_line(int to_be_decoded, int not_to_be_decoded) {
  return std::to_string(to_be_decoded) + " to be decoded, " +
         std::to_string(not_to_be_decoded) + " not to be decoded.\n";
}
