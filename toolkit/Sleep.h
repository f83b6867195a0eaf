#pragma once

#include <functional>

// Blocks the calling thread for ms milliseconds without processing any messages: while it
// sleeps, the window neither repaints nor reacts and no timer ticks.
void Sleep(unsigned ms);

// Replaces what Sleep does (tests record the pauses instead of waiting). An empty function
// restores the real sleep. Returns the previous replacement.
using SleepFunction = std::function<void(unsigned ms)>;
SleepFunction SetSleepFunction(SleepFunction replacement);
