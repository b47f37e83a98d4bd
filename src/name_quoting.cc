#include "name_quoting.h"

#include <cstddef>

namespace {

// The length of the control character at |at| in |text|: 1 for a C0 one or
// DEL, 2 for a C1 one in UTF-8 (0xC2 0x80 to 0xC2 0x9F), 0 for none.
std::size_t control_at(const std::string& text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool needs_quoting(const std::string& name) {
  if (name.empty() || name.starts_with('\'') || name.starts_with("$'"))
    return true;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (control_at(name, at) != 0) return true;
  }
  return false;
}

// The escape of one byte of a control character inside $'...'.
std::string escaped(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
  return std::string(digits, sizeof digits);
}

}  // namespace

std::string always_quoted(const std::string& text) {
  if (text.empty()) return "''";
  std::string out;
  enum { Outside, Plain, Escapes } state = Outside;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t control = control_at(text, at);
    if (control != 0) {
      if (state == Plain) out += '\'';
      if (state != Escapes) out += "$'";
      state = Escapes;
      for (std::size_t k = 0; k < control; ++k)
        out += escaped(static_cast<unsigned char>(text[at + k]));
      at += control;
      continue;
    }
    if (state == Escapes) out += '\'';
    if (text[at] == '\'') {
      // Outside the quotes, where a backslash keeps it.
      if (state == Plain) out += '\'';
      out += "\\'";
      state = Outside;
    } else {
      if (state != Plain) out += '\'';
      out += text[at];
      state = Plain;
    }
    ++at;
  }
  if (state != Outside) out += '\'';
  return out;
}

std::string quoted_name(const std::string& name) {
  return needs_quoting(name) ? always_quoted(name) : name;
}
