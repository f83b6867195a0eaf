// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

// Blocks the calling thread for ms milliseconds without processing any messages: while it
// sleeps, the window neither repaints nor reacts and no timer ticks.
void Sleep(unsigned ms);
