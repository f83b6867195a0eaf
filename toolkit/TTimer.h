// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>

class QTimerEvent;

// A timer with an enabled flag, an interval in milliseconds and a tick signal.
//
// The rules the keep-alive cycle relies on:
// - setting Enabled or Interval to the value it already holds changes nothing, so a running
//   countdown goes on undisturbed;
// - any real change stops the countdown and, when the timer is then enabled with an interval
//   above 0, starts a fresh full one at that moment;
// - ticks are delivered by the event loop, so a tick that comes due while the thread is busy is
//   handled when messages are next processed, and a timer disabled before that does not tick;
// - when the system refuses a timer (Qt gives none to a thread without an event dispatcher), the
//   change that would start the countdown throws EOutOfResources("Not enough timers available");
//   the new value is kept all the same.
class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* owner = nullptr);
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    int Interval() const { return interval_; }
    void SetInterval(int intervalMs);

    // Whether a countdown is running now (enabled, interval above 0 and the system gave a timer).
    bool IsCountingDown() const { return systemTimerId_ != 0; }

signals:
    void Tick(QObject* sender);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void Restart();
    void Stop();

    bool enabled_ = false;
    int interval_ = 1000;
    int systemTimerId_ = 0;
};
