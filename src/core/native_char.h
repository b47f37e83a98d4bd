// The character type of the process's arguments and of file names: wide on
// Windows, where only the wide API reaches every file name unchanged. A
// header of its own, so that what only reports outcomes (decode_outcome.h,
// and the browser page's core, which has no file system library) needs no
// <filesystem>.
#ifndef DORV_DEC_NATIVE_CHAR_H_
#define DORV_DEC_NATIVE_CHAR_H_

#include <filesystem>

using NativeChar = std::filesystem::path::value_type;

#endif  // DORV_DEC_NATIVE_CHAR_H_
