// Names on POSIX systems are bytes, and so is their comparison.
#include "name_match.h"

bool has_extension(const std::filesystem::path& name,
                   const std::filesystem::path::string_type& extension) {
  const std::string& text = name.native();
  return text.size() > extension.size() && text.ends_with(extension) &&
         text[text.size() - extension.size() - 1] == '.';
}
