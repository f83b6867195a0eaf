// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "TTimer.h"

#include "EOutOfResources.h"
#include "TApplication.h"

#include <QTimerEvent>

TTimer::TTimer(QObject* owner)
    : QObject(owner) {}

TTimer::~TTimer() {
    Stop();
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    Restart();
}

void TTimer::SetInterval(int intervalMs) {
    if (intervalMs == interval_)
        return;
    interval_ = intervalMs;
    Restart();
}

void TTimer::Stop() {
    if (systemTimerId_ != 0) {
        killTimer(systemTimerId_);
        systemTimerId_ = 0;
    }
}

void TTimer::Restart() {
    Stop();
    if (!enabled_ || interval_ <= 0)
        return;
    // A coarse timer may fire up to 5 % early; a check interval must never be cut short.
    const int id = startTimer(interval_, Qt::PreciseTimer);
    if (id == 0)
        throw EOutOfResources("Not enough timers available");
    systemTimerId_ = id;
}

void TTimer::timerEvent(QTimerEvent* event) {
    // Timer ids are reused by the system, so only our current one counts.
    if (event->timerId() != systemTimerId_ || systemTimerId_ == 0) {
        QObject::timerEvent(event);
        return;
    }
    // The tick handler's failures are caught here, before they could unwind through the
    // toolkit's own event code.
    Dispatch(this, [this] { emit Tick(this); });
}
