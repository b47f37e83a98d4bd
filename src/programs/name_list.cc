#include "name_list.h"

bool read_name_list(const std::filesystem::path& list,
                    std::vector<std::filesystem::path>* names) {
  std::string bytes;
  if (!read_whole_list(list, &bytes)) return false;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    names->push_back(name_of_list_bytes(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}
