// Holds parse_mode_number(), narrow and wide, against an independent
// reading of the same rule built on std::from_chars with explicit
// saturation.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "mode_number.h"

namespace {

std::int32_t reference(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == i) return 0;
  std::uint64_t magnitude = 0;
  const auto [ptr, error] =
      std::from_chars(text.data() + i, text.data() + end, magnitude);
  const bool huge = error == std::errc::result_out_of_range;
  if (!huge && ptr != text.data() + end) std::abort();
  if (negative) {
    if (huge || magnitude >= 2147483648U) return INT32_MIN;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  }
  if (huge || magnitude > 2147483647U) return INT32_MAX;
  return static_cast<std::int32_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The argument vector holds C strings: the text ends at the first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const std::int32_t want = reference(text);
  if (parse_mode_number(text.c_str()) != want) std::abort();
  std::wstring wide;
  for (const char c : text)
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  if (parse_mode_number(wide.c_str()) != want) std::abort();
  return 0;
}
