#pragma once
// A copy of the activity log on standard error, so the desktop session's journal (or a
// service's) keeps what the window shows after the window is gone.

#include <string_view>

// Writes one log line, already on one line, followed by a line feed to the given descriptor in a
// single write where the system allows. A closed reader or any other error is ignored: the copy
// must never end or stop the program.
void MirrorLogLine(std::string_view line, int fd = 2);
