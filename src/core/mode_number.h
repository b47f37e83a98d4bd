// Reading the mode number from the command line's text. Kept apart from the
// driver so that every front end (the tool, the browser page) reads a mode
// exactly alike from the same code, with no file or console code beside it.
#ifndef DORV_DEC_MODE_NUMBER_H_
#define DORV_DEC_MODE_NUMBER_H_

#include <cstdint>

// Returns the mode number that |text| starts with: leading white space is
// skipped, one "+" or "-" may come next, then the decimal digits up to the
// first other character. No digits read as 0; values beyond the 32-bit range
// saturate at INT32_MAX or INT32_MIN. Never fails. Characters outside ASCII
// count as neither digits nor white space.
std::int32_t parse_mode_number(const char* text);
std::int32_t parse_mode_number(const wchar_t* text);

#endif  // DORV_DEC_MODE_NUMBER_H_
