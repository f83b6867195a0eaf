// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The keep-alive cycle's timing, all of it in one place: the window arms its timers, its probe
// and its pauses with these.

#include <chrono>

// The pause between two checks, and the longer one after a power-cycle while the router boots.
inline constexpr int CheckIntervalMs = 60000;
inline constexpr int RecoveryCheckIntervalMs = 100000;
// The watchdog's designed interval, and the one each check arms it with: a check without a good
// answer within it power-cycles the router.
inline constexpr int DesignedWatchdogIntervalMs = 5000;
inline constexpr int WatchdogIntervalMs = 10000;
// How long one ping waits for its answer. The ping holds the window's thread for as long, so it
// must be over before the watchdog armed in front of it is due: the watchdog then always judges
// a finished check, and a good answer disarms it in time.
inline constexpr int PingBudgetMs = 5000;
static_assert(PingBudgetMs < WatchdogIntervalMs,
              "a ping must be over before the watchdog armed for it runs out");

// The power-cycle's pauses: after each off and before the second on a short settling pause, and
// between the offs and the ons the time the router stays without power.
inline constexpr unsigned SwitchSettleMs = 500;
inline constexpr unsigned PowerOffMs = 2000;

// How long an event program may run before it is killed: ample for a mail or a chat message.
inline constexpr std::chrono::seconds EventProgramLimit{30};
