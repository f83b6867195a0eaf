// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Text that came from outside the program (a settings file, the switch file, a command, the
// command line) is passed through EscapedText() wherever it is written for a person to read: a
// terminal, the system log, the activity log. Control characters there could otherwise move a
// terminal's cursor, change its colours or title, or start a line that looks like one of ours.
//
// The escaped form, made of printable ASCII only:
//   tab, line feed, carriage return  \t  \n  \r
//   escape (U+001B)                  \e
//   every other C0 character, DEL    \xHH     (two lower-case hex digits: \x00, \x07, \x7f)
//   C1 characters, U+0080 to U+009F  \uHHHH   (as written in UTF-8: \u0085, \u009b)
//   a byte that is not part of well-formed UTF-8
//                                    \xHH     (a raw 0x9b, a Latin-1 0xe9, a cut-off sequence)
// Everything else, the backslash included, is kept as it is: a text with no control character
// in well-formed UTF-8 comes out unchanged, and escaping an escaped text changes nothing, so a
// text passed through twice on its way out is still escaped exactly once. The result is always
// well-formed UTF-8, which the journal stores as text rather than as binary data.

#include <string>
#include <string_view>

namespace routerkeeper::text {

std::string EscapedText(std::string_view raw);

} // namespace routerkeeper::text
