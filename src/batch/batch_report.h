// The lines a batch writes, each ending in "\n" with every name quoted where
// it needs to be (see name_quoting.h): written here once for the run that
// decodes a plan (decode_plan()) and for the dry run that lists it
// (list_plan()), so that the two read alike.
#ifndef DORV_DEC_BATCH_REPORT_H_
#define DORV_DEC_BATCH_REPORT_H_

#include <filesystem>
#include <functional>
#include <string>

#include "folder_walk.h"

// Takes one whole line of output.
using LineSink = std::function<void(const std::string& line)>;

// Writes the lines of what |plan| leaves out before any file is decoded:
// each folder not read, each folder (or name given) on a file system the
// kernel keeps, and the program's own folder where it was reached.
void report_places_left(const BatchPlan& plan, const LineSink& line);

// Writes the lines that count what the folders of |plan| held that was left
// alone: hidden entries and links.
void report_entries_left(const BatchPlan& plan, const LineSink& line);

// Returns how many of |plan|'s places count as not decoded, beside its
// files: the folders not read and those the kernel keeps.
int places_not_decoded(const BatchPlan& plan);

// Returns "NAME: MESSAGE" for the file named |name| (a path's native text),
// |message| being one of the tool's message lines or one of the texts below.
std::string file_line(const std::filesystem::path::string_type& name,
                      const char* message);

// Returns "NAME" alone, for a file that a dry run would decode.
std::string listed_line(const std::filesystem::path::string_type& name);

// Why a batch left a file alone that the tool's messages do not say.
extern const char kStoppedBySignal[];  // a signal came before its rewrite
extern const char kSameFile[];         // another name reached it first
extern const char kKernelKeeps[];      // on a file system the kernel keeps
extern const char kNoDescriptors[];    // too few descriptors to open it

// Returns "Stopped by a signal: N files not started." for |count| > 0.
std::string not_started_line(int count);

// Returns "N decoded, M not decoded.", or for a dry run "N to be decoded,
// M not to be decoded.".
std::string summary_line(int decoded, int not_decoded);
std::string dry_summary_line(int to_be_decoded, int not_to_be_decoded);

#endif  // DORV_DEC_BATCH_REPORT_H_
