// The names of --files0-from: a list of names each ended by a NUL byte (the
// last one may lack it), as `find -print0` writes them. Every byte but NUL
// may be part of a name; on Windows the names are read as UTF-8.
#ifndef DORV_DEC_NAME_LIST_H_
#define DORV_DEC_NAME_LIST_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Reads the names listed in the file |list|, or on standard input when
// |list| is "-", appending them to |*names| in order; an empty name (two
// NULs in a row) is kept, a name of nothing. Returns false when the list
// cannot be opened or read to its end.
bool read_name_list(const std::filesystem::path& list,
                    std::vector<std::filesystem::path>* names);

// The platform's half (name_list_posix.cc, name_list_win32.cc).
//
// Reads all of the file |list|, or of standard input for "-", into |*bytes|,
// byte for byte. Returns false when it cannot be opened or read.
bool read_whole_list(const std::filesystem::path& list, std::string* bytes);
// Returns the name whose bytes in the list are |bytes|.
std::filesystem::path name_of_list_bytes(std::string_view bytes);

#endif  // DORV_DEC_NAME_LIST_H_
