// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Telling the owner what the keeper did: a desktop notification and the owner's own event
// program, both started without waiting for them, so neither holds the window up.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

enum class TKeeperEvent { PowerCycle, PowerCycleSkipped, Recovered };

// "power-cycle", "power-cycle-skipped", "recovered": the name the event program is given.
QString EventName(TKeeperEvent event);

// Posts notifications to org.freedesktop.Notifications on the session bus at the given address,
// which is reached when the notifier is made and again whenever it was lost. Without a bus or
// without a notification service nothing is shown, nothing fails and nothing is written: the call
// is sent, never waited for.
class TDesktopNotifier {
public:
    // An empty address: there is no session bus, and nothing is ever posted.
    explicit TDesktopNotifier(QString busAddress);
    ~TDesktopNotifier();
    TDesktopNotifier(const TDesktopNotifier&) = delete;
    TDesktopNotifier& operator=(const TDesktopNotifier&) = delete;

    void Post(const QString& summary, const QString& body);

private:
    bool Connect();

    QString busAddress_;
    QString connectionName_;
    bool tried_ = false;
};

// The session bus of the user's desktop: $DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists, else none (empty). No bus is ever launched for this.
QString SessionBusAddress();

// Runs the owner's program after an event: argv as given, the event's name appended, and
// ROUTERKEEPER_EVENT and ROUTERKEEPER_ROUTER in its environment. No shell; standard input, output
// and error go to /dev/null. Each run gets its own session, and the whole session is killed when
// the run outlasts the time limit. A program that cannot be started, fails or is stopped is
// reported through the log function, with a text beginning " - ".
class TEventProgram : public QObject {
    Q_OBJECT
public:
    using TLog = std::function<void(const QString& text)>;

    TEventProgram(std::vector<std::string> argv, std::chrono::milliseconds limit, TLog log,
                  QObject* parent = nullptr);
    // Runs still going are killed; the window does not wait for them to finish their work.
    ~TEventProgram() override;
    TEventProgram(const TEventProgram&) = delete;
    TEventProgram& operator=(const TEventProgram&) = delete;

    void Run(TKeeperEvent event, const QString& router);

    // Runs started and not yet ended.
    int Running() const { return running_; }

signals:
    // A run has ended, one way or another (also after a failed start).
    void Ended();

private:
    std::vector<std::string> argv_;
    std::chrono::milliseconds limit_;
    TLog log_;
    int running_ = 0;
};
