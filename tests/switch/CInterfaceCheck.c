// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

/* The interface as a C program sees it: the header compiles as C and the library links and
 * answers. Run with a configuration of one device, id 3, named ROUTERN, without commands. */
#include "powerswitch.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    tdInit();
    check(tdGetNumberOfDevices() == 1, "one device");
    check(tdGetDeviceId(0) == 3, "its id");
    check(strcmp(tdGetName(3), "ROUTERN") == 0, "its name");
    check(strcmp(tdGetModel(3), "") == 0, "its empty model");
    check(tdTurnOff(3) == PS_SUCCESS, "switched off");
    check(tdLastSentCommand(3, PS_METHOD_TURNON | PS_METHOD_TURNOFF) == PS_METHOD_TURNOFF,
          "off recorded");
    tdClose();
    check(tdTurnOn(3) == PS_SUCCESS, "switched on after close");
    check(tdTurnOn(4) == PS_ERROR_UNKNOWN_DEVICE, "unknown device");
    check(strlen(psErrorText(PS_ERROR_UNKNOWN_DEVICE)) > 0, "error text");
    return failures == 0 ? 0 : 1;
}
