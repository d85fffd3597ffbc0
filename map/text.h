// SPDX-License-Identifier: MIT
// The lines of reports and findings, and the appends that make them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Lines of a report or of a check's findings.
using LINES = std::vector<std::string>;
// Appends one printf-formatted line to out.
void add(LINES& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// text as one printable line: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 as \n, \t, \r or \xHH, the bidirectional controls as
// \uXXXX, a backslash as \\; other UTF-8 as it is.
std::string printable(std::string_view text);
// The same, appended to out: most names need no escape and are copied as
// they are.
void append_printable(std::string& out, std::string_view text);

// Appends for the tables that grow with the image (a line per section or
// segment), where printf's parsing of its format would cost more than the
// rest of the line: hexadecimal in lower case with at least digits digits,
// as %0*x does; any integer in decimal, as %d does; and text left-justified
// in width columns, as %-*s does.
void append_hex(std::string& out, uint64_t value, int digits = 1);
void append_unsigned(std::string& out, uint64_t value);
void append_signed(std::string& out, int64_t value);
template <typename INTEGER>
void append_decimal(std::string& out, INTEGER value)
{
    if constexpr (std::is_signed_v<INTEGER>)
        append_signed(out, value);
    else
        append_unsigned(out, value);
}
void append_padded(std::string& out, std::string_view text, size_t width);
