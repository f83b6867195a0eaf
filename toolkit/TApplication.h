// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QApplication>
#include <QObject>

#include <exception>
#include <functional>
#include <vector>

class TApplicationEvents;

// The application object. Its notify() runs every dispatch of the message loop through
// Dispatch(), the one application-wide catch: an exception that escapes a handler is handed to
// the OnException hooks of the TApplicationEvents components, no message box is shown, and the
// loop goes on.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // Handles every message that is pending now (repaints, clicks, due timer ticks, a request to
    // close a window) and returns; it does not wait for new ones.
    static void ProcessMessages();

    // Passes an exception that escaped a handler to the application-wide exception event.
    void HandleException(QObject* sender, const std::exception& error);

private:
    friend class TApplicationEvents;
    void Attach(TApplicationEvents* hook);
    void Detach(TApplicationEvents* hook);

    std::vector<TApplicationEvents*> hooks_;
};

// The program's application object; null when none exists.
extern TApplication* Application;

// The application-wide exception catch, the only one: runs a handler and hands whatever escapes
// it to HandleException (or runs it plainly when there is no application object). Every dispatch
// path goes through it: notify() for the message loop, wired handlers where they are connected
// (so an exception never has to unwind through the toolkit's own event code), and a form's
// creation and close handlers.
void Dispatch(QObject* sender, const std::function<void()>& handler);

// A component that serves the application-wide exception event while it exists.
class TApplicationEvents : public QObject {
    Q_OBJECT
public:
    using ExceptionHandler = std::function<void(QObject* sender, const std::exception& error)>;

    explicit TApplicationEvents(QObject* owner = nullptr);
    ~TApplicationEvents() override;

    ExceptionHandler OnException;
};
