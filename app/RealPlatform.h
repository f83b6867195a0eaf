// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include "Platform.h"

// The system itself: POSIX sockets (raw ones opened through the privileged helper where the
// process may not open them), the monotonic clock, a real blocking sleep, the regional settings
// of the locale named for time, and every timer the system gives.
TPlatform MakeRealPlatform();
