// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Test entry for every test that needs the application object: it is created once, on the
// offscreen platform unless the caller chose another one.
#include "TApplication.h"

#include <gtest/gtest.h>

#include <unistd.h>

// Some tests make a click handler throw without the window's own catch, to prove that the
// application object's catch gets it. The exception then unwinds through Qt's event code, which is
// built without exception support and so cannot free the event data it held. In sanitizer builds
// the leak checker reads this list and leaves those few allocations alone.
// The names are the sanitizer runtime's own hooks.
extern "C" const char* __lsan_default_suppressions();  // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() { // NOLINT(bugprone-reserved-identifier)
    return "leak:QMutableEventPoint::detach\n"
           "leak:QEventPoint::QEventPoint\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QArrayData::allocate\n";
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The faces the tests measure and no others, whatever the machine has installed; a program
    // run as another user that cannot read the build tree keeps the machine's fonts.
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE") &&
        ::access(ROUTERKEEPER_TEST_FONTCONFIG, R_OK) == 0)
        qputenv("FONTCONFIG_FILE", ROUTERKEEPER_TEST_FONTCONFIG);
    ::testing::InitGoogleTest(&argc, argv);
    TApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
