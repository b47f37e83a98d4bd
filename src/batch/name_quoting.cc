#include "name_quoting.h"

#include <cstddef>
#include <cstdint>

namespace {

// One character of a name, or one byte that is not part of any: its length
// in bytes, and whether it goes out as escapes inside $'...'.
struct Piece {
  std::size_t length;
  bool escaped;
};

// Whether the code point |c| must not reach a terminal as it is: a C1
// control, which terminals act on as they do on ESC (U+009B is CSI), or a
// bidirectional embedding, override or isolate, which reorders what
// follows on the line so that a name can show as another.
bool hidden_control(std::uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The character that starts at |at| in |text|. A byte that does not start
// a well-formed UTF-8 sequence (a stray continuation byte, an overlong
// form, a surrogate, beyond U+10FFFF, cut short) is a piece of its own and
// escaped: a terminal may take it for a C1 control, and no reader can show
// it.
Piece piece_at(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x20 || lead == 0x7F) return {1, true};
  if (lead < 0x80) return {1, false};
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t lowest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1FU;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0FU;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07U;
    lowest = 0x10000;
  } else {
    return {1, true};
  }
  if (text.size() - at < length) return {1, true};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(at + k);
    if ((next & 0xC0U) != 0x80) return {1, true};
    code = (code << 6) | (next & 0x3FU);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return {1, true};
  return {length, hidden_control(code)};
}

bool needs_quoting(const std::string& name) {
  if (name.empty() || name.starts_with('\'') || name.starts_with("$'"))
    return true;
  for (std::size_t at = 0; at < name.size();) {
    const Piece piece = piece_at(name, at);
    if (piece.escaped) return true;
    at += piece.length;
  }
  return false;
}

// The escape of one byte inside $'...'.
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
    const Piece piece = piece_at(text, at);
    if (piece.escaped) {
      if (state == Plain) out += '\'';
      if (state != Escapes) out += "$'";
      state = Escapes;
      for (std::size_t k = 0; k < piece.length; ++k)
        out += escaped(static_cast<unsigned char>(text[at + k]));
      at += piece.length;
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
      out.append(text, at, piece.length);
      state = Plain;
    }
    at += piece.length;
  }
  if (state != Outside) out += '\'';
  return out;
}

std::string quoted_name(const std::string& name) {
  return needs_quoting(name) ? always_quoted(name) : name;
}
