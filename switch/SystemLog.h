// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The system log, where the switch library and its fail-safe report what nobody else sees: a
// program started from the menu has no terminal, and the keeper does not look at results.
#pragma once

#include <string>

namespace routerkeeper::powerswitch {

// Every line goes out under the ident "routerkeeper" (facility user, with the process id), so
// `journalctl -t routerkeeper` shows the library's and the fail-safe's lines together. Straight to
// the log's socket: the host's own openlog() name and connection are left as they are.
void writeSystemLog(int priority, const std::string& line);

} // namespace routerkeeper::powerswitch
