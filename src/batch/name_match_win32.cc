// Names on Windows compare without regard to case, as NTFS and FAT look
// them up: "-e dat" takes "A.DAT" as the cmd loop "for %f in (*.dat)" does.
#include <windows.h>

#include "name_match.h"

bool has_extension(const std::filesystem::path& name,
                   const std::filesystem::path::string_type& extension) {
  const std::wstring& text = name.native();
  if (text.size() <= extension.size() ||
      text[text.size() - extension.size() - 1] != L'.')
    return false;
  return CompareStringOrdinal(
             text.data() + (text.size() - extension.size()),
             static_cast<int>(extension.size()), extension.data(),
             static_cast<int>(extension.size()), TRUE) == CSTR_EQUAL;
}
