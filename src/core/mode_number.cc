#include "mode_number.h"

namespace {

// Only these six count as white space, whatever the locale says.
template <typename Char>
bool is_blank(Char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

template <typename Char>
std::int32_t parse_decimal(const Char* text) {
  if (text == nullptr) return 0;
  while (is_blank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  // Accumulate as a negative number: its range reaches INT32_MIN exactly.
  // Once past the limit, further digits cannot bring the value back.
  constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
  std::int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (*text - '0');
  }
  if (negative) {
    return magnitude >= kLimit ? INT32_MIN
                               : static_cast<std::int32_t>(-magnitude);
  }
  return magnitude > INT32_MAX ? INT32_MAX
                               : static_cast<std::int32_t>(magnitude);
}

}  // namespace

std::int32_t parse_mode_number(const char* text) { return parse_decimal(text); }

std::int32_t parse_mode_number(const wchar_t* text) {
  return parse_decimal(text);
}
