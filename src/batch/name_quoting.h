// File names on lines of output. A name goes out as it is, so that the
// common case reads plainly and can be pasted back, unless it could break
// the line or be misread: a name that is empty, that starts with "'" or
// "$'", or that holds a control character (a newline, a tab, an escape,
// ...: U+0000 to U+001F, U+007F and U+0080 to U+009F), a bidirectional
// embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069),
// which would reorder the rest of the line, or bytes that are not UTF-8
// (such as 0x9B alone, which terminals take for a C1 control) is written
// quoted as a POSIX shell reads it back: printable runs in single quotes, a
// single quote as \', those characters and bytes in $'...' with C escapes
// (\n, \t, \r, ...) or three octal digits a byte. "a<newline>b" shows as
// 'a'$'\n''b'. So every line stays one line and shows the name's own
// characters in their order, and a quoted name is told from a plain one by
// its first character.
#ifndef DORV_DEC_NAME_QUOTING_H_
#define DORV_DEC_NAME_QUOTING_H_

#include <string>

// Returns |name| (UTF-8, or any bytes) as a line of output shows it: as it
// is, or quoted (see above) when it needs to be.
std::string quoted_name(const std::string& name);

// Returns |text| always quoted, as a message shows what was typed.
std::string always_quoted(const std::string& text);

#endif  // DORV_DEC_NAME_QUOTING_H_
