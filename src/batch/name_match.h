// Matching file names against the extensions a batch is asked to take,
// as the platform's file systems compare names: byte for byte on POSIX, in
// any case on Windows. name_match_posix.cc and name_match_win32.cc each
// implement it for their platform.
#ifndef DORV_DEC_NAME_MATCH_H_
#define DORV_DEC_NAME_MATCH_H_

#include <filesystem>

// Returns whether the file name |name| (no folder in it) ends in "." and
// |extension|.
bool has_extension(const std::filesystem::path& name,
                   const std::filesystem::path::string_type& extension);

#endif  // DORV_DEC_NAME_MATCH_H_
