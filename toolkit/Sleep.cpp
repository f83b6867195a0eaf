#include "Sleep.h"

#include <chrono>
#include <thread>
#include <utility>

namespace {
SleepFunction& replacementSleep() {
    static SleepFunction replacement;
    return replacement;
}
} // namespace

void Sleep(unsigned ms) {
    if (const auto& replacement = replacementSleep()) {
        replacement(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SleepFunction SetSleepFunction(SleepFunction replacement) {
    return std::exchange(replacementSleep(), std::move(replacement));
}
