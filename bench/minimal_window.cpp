// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The yardstick for the keeper benchmark: a Qt Widgets window of the keeper's size that does
// nothing, so start-up time, memory, CPU time and wake-ups of the keeper can be read against
// what any idle Qt window costs on the same machine in the same run.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal_window"));
    window.resize(545, 126);
    window.show();
    return QApplication::exec();
}
