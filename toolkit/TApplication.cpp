// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "TApplication.h"

#include <QEvent>
#include <QtGlobal>

#include <algorithm>
#include <stdexcept>

TApplication* Application = nullptr;

namespace {
// What a thrown value that is not a std::exception is reported as.
const char* const unknownErrorMessage = "Unknown exception";
} // namespace

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv) {
    Application = this;
}

TApplication::~TApplication() {
    if (Application == this)
        Application = nullptr;
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    // An event that a handler failed on counts as not handled. The handler holds two pointers
    // only, so it fits std::function's own storage and no event costs an allocation.
    struct Delivery {
        QObject* receiver;
        QEvent* event;
        bool handled;
    } delivery{receiver, event, false};
    Dispatch(receiver, [this, &delivery] {
        delivery.handled = QApplication::notify(delivery.receiver, delivery.event);
    });
    return delivery.handled;
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::HandleException(QObject* sender, const std::exception& error) {
    if (hooks_.empty()) {
        qWarning("Unhandled exception: %s", error.what());
        return;
    }
    // A hook may go away while another one runs; work on a copy and re-check each one.
    const auto hooks = hooks_;
    for (TApplicationEvents* hook : hooks) {
        if (std::find(hooks_.begin(), hooks_.end(), hook) == hooks_.end() || !hook->OnException)
            continue;
        try {
            hook->OnException(sender, error);
        } catch (const std::exception& nested) {
            // The last place a failure can be reported; rethrowing would end the program.
            qWarning("Exception in the exception handler: %s", nested.what());
        } catch (...) {
            qWarning("Exception in the exception handler: %s", unknownErrorMessage);
        }
    }
}

void Dispatch(QObject* sender, const std::function<void()>& handler) {
    if (Application == nullptr) {
        handler();
        return;
    }
    try {
        handler();
    } catch (const std::exception& error) {
        Application->HandleException(sender, error);
    } catch (...) {
        Application->HandleException(sender, std::runtime_error(unknownErrorMessage));
    }
}

void TApplication::Attach(TApplicationEvents* hook) {
    hooks_.push_back(hook);
}

void TApplication::Detach(TApplicationEvents* hook) {
    std::erase(hooks_, hook);
}

TApplicationEvents::TApplicationEvents(QObject* owner)
    : QObject(owner) {
    if (Application != nullptr)
        Application->Attach(this);
}

TApplicationEvents::~TApplicationEvents() {
    if (Application != nullptr)
        Application->Detach(this);
}
