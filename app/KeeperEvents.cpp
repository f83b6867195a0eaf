// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "KeeperEvents.h"

#include "UserDirectories.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace {

// Whole seconds are shown as seconds and anything else in milliseconds, so nothing is rounded:
// 30000 gives "30 s", 1500 gives "1500 ms".
QString DurationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

} // namespace

QString EventName(TKeeperEvent event) {
    switch (event) {
    case TKeeperEvent::PowerCycle:
        return QStringLiteral("power-cycle");
    case TKeeperEvent::PowerCycleSkipped:
        return QStringLiteral("power-cycle-skipped");
    case TKeeperEvent::Recovered:
        return QStringLiteral("recovered");
    }
    // Reached only by a value outside the three enumerators. With no default label, a compiler can
    // warn when a new enumerator has no case.
    return {};
}

// The name carries this object's address in hexadecimal, so two notifiers alive together never
// share an entry in Qt's registry of named connections.
TDesktopNotifier::TDesktopNotifier(QString busAddress)
    : busAddress_(std::move(busAddress))
    , connectionName_(QStringLiteral("routerkeeper-notifications-%1")
                          .arg(reinterpret_cast<quintptr>(this), 0, 16)) {
    // Reached now, at start, so the first notification is no slower than the others.
    Connect();
}

TDesktopNotifier::~TDesktopNotifier() {
    if (tried_)
        QDBusConnection::disconnectFromBus(connectionName_);
}

// tried_ means the name has been handed to Qt, not that the bus answered. A dead connection must
// be removed by name first, because connectToBus would return the old one for a name it still
// knows.
bool TDesktopNotifier::Connect() {
    if (busAddress_.isEmpty())
        return false;
    if (tried_) {
        if (QDBusConnection(connectionName_).isConnected())
            return true;
        // A bus that was not there, or went away: try afresh.
        QDBusConnection::disconnectFromBus(connectionName_);
    }
    tried_ = true;
    return QDBusConnection::connectToBus(busAddress_, connectionName_).isConnected();
}

void TDesktopNotifier::Post(const QString& summary, const QString& body) {
    if (!Connect())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    call << QStringLiteral("routerkeeper") << 0U << QStringLiteral("routerkeeper") << summary
         << body << QStringList() << QVariantMap() << -1;
    // Nobody waits for the answer; an error answer (no service) is dropped by the bus layer.
    call.setAutoStartService(true);
    // send() only queues the call and returns, so a slow notification service cannot hold the
    // caller.
    QDBusConnection(connectionName_).send(call);
}

QString SessionBusAddress() {
    // A variable that is set but empty counts as unset and leads on to the socket.
    if (QString given = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"); !given.isEmpty())
        return given;
    if (const auto runtime = routerkeeper::base::absolutePathFrom("XDG_RUNTIME_DIR")) {
        const QString socket = QString::fromStdString(*runtime) + QStringLiteral("/bus");
        if (QFileInfo(socket).exists())
            return QStringLiteral("unix:path=") + socket;
    }
    return {};
}

TEventProgram::TEventProgram(std::vector<std::string> argv, std::chrono::milliseconds limit,
                             TLog log, QObject* parent)
    : QObject(parent)
    , argv_(std::move(argv))
    , limit_(limit)
    , log_(std::move(log)) {}

// The handlers are cut off first, so a run that ends from here on can no longer touch log_ or
// running_. Those members are gone by the time QObject deletes its child processes.
TEventProgram::~TEventProgram() {
    for (QProcess* run : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        run->disconnect(this);
        // A negative number addresses a process group; setsid() made the run its leader, so the
        // group has the run's pid. The test for a positive pid matters, since kill(0) would signal
        // the keeper's own group.
        if (const qint64 pid = run->processId(); pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

void TEventProgram::Run(TKeeperEvent event, const QString& router) {
    if (argv_.empty())
        return;
    // With argv {"/opt/tell", "-q"} and Recovered, the command is /opt/tell -q recovered.
    const QString program = QString::fromStdString(argv_.front());
    QStringList arguments;
    for (std::size_t index = 1; index < argv_.size(); ++index)
        arguments << QString::fromStdString(argv_[index]);
    arguments << EventName(event);

    // The program inherits the keeper's environment; insert() replaces a variable of the same name
    // already there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ROUTERKEEPER_EVENT"), EventName(event));
    environment.insert(QStringLiteral("ROUTERKEEPER_ROUTER"), router);

    // Being a child of this object is what lets the destructor find the run.
    auto* run = new QProcess(this);
    run->setProgram(program);
    run->setArguments(arguments);
    run->setProcessEnvironment(environment);
    run->setStandardInputFile(QProcess::nullDevice());
    run->setStandardOutputFile(QProcess::nullDevice());
    run->setStandardErrorFile(QProcess::nullDevice());
    // Its own session, so the time limit reaches whatever it started too.
    run->setChildProcessModifier([] { ::setsid(); });

    auto* deadline = new QTimer(run);
    deadline->setSingleShot(true);
    deadline->setInterval(limit_);
    // Shared by the two handlers below, which outlive this call; a plain bool captured by value
    // would give each its own copy.
    auto stopped = std::make_shared<bool>(false);
    connect(deadline, &QTimer::timeout, run, [run, stopped] {
        *stopped = true;
        if (const qint64 pid = run->processId(); pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
    });
    // The count drops before Ended() goes out, so a slot that asks Running() sees the new number.
    // The process is deleted later because this runs inside one of its own signals.
    const auto end = [this, run] {
        --running_;
        run->deleteLater();
        emit Ended();
    };
    connect(run, &QProcess::errorOccurred, this,
            [this, run, program, end](QProcess::ProcessError error) {
                // Only a failed start comes without finished(). A crash is announced by both
                // signals, and ending the run here too would count it down twice.
                if (error != QProcess::FailedToStart)
                    return;
                log_(QStringLiteral(" - Event program %1 could not be started: %2")
                         .arg(program, run->errorString()));
                end();
            });
    connect(run, &QProcess::finished, this,
            [this, program, stopped, deadline, end](int exitCode, QProcess::ExitStatus status) {
                deadline->stop();
                // Asked first, because the SIGKILL of the time limit also arrives as CrashExit and
                // would be logged as an ordinary signal.
                if (*stopped)
                    log_(QStringLiteral(" - Event program %1 was stopped at its time limit of %2")
                             .arg(program, DurationText(limit_)));
                else if (status == QProcess::CrashExit)
                    log_(QStringLiteral(" - Event program %1 ended by a signal").arg(program));
                else if (exitCode != 0)
                    log_(QStringLiteral(" - Event program %1 failed with exit status %2")
                             .arg(program)
                             .arg(exitCode));
                end();
            });
    // Counted before start(), which may report a failure before it returns; end() then finds the
    // run already counted.
    ++running_;
    deadline->start();
    run->start();
}
