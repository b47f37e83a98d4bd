// What the Windows file layer and the batch's walk share, so that each fact
// is written once: the one form of a path that reaches any length, the one
// reader of which file a handle is, and the path of an open handle.
#ifndef DORV_DEC_FILE_WIN32_H_
#define DORV_DEC_FILE_WIN32_H_

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "file_io.h"

// Returns |path| as an absolute path in the \\?\ form, which the system
// takes as it is, at any length: without it a full path of more than 260
// characters fails wherever the process is not marked as long-path aware or
// the system's policy leaves that mark unused. Device names (\\.\NUL, for
// one) and paths already in that form stay as they are. Returns an empty
// path when the absolute path cannot be made, which no open accepts.
std::wstring long_path_form(const std::filesystem::path& path);

// Fills |*id| with which file the open |handle| is: the 128-bit ID where
// the file system gives one (it is the only unique one on ReFS), else the
// 64-bit index, which is the same number on NTFS. Under Wine, where the
// volume serial number is one for every Unix mount that no drive letter
// has as its root, the upper half is the Unix device number, which Wine
// gives as the first half of the file's object ID. Returns false when the
// system says neither, or, under Wine, not the device.
bool read_file_id(HANDLE handle, FileId* id);

// Returns |text|, UTF-8, as UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring wide_of_utf8(std::string_view text);

// Returns the path of the open |handle| as the system names it now, in the
// \\?\ form, or an empty path when it cannot say.
std::wstring final_path_of(HANDLE handle);

// Returns whether |path| lies below |folder|, both final paths as
// final_path_of() gives them: |folder| is the start of |path|, compared as
// the file system compares names (case-insensitive ordinal), and ends on a
// whole component of it. A path is not below itself; an empty one is below
// nothing.
bool lies_below(const std::wstring& path, const std::wstring& folder);

// Returns whether the program runs under Wine, whose ntdll exports
// wine_get_version; looked up once.
bool running_under_wine();

#endif  // DORV_DEC_FILE_WIN32_H_
