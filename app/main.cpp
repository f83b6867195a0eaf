// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "NetworkPrivilege.h"
#include "RealPlatform.h"
#include "TApplication.h"
#include "UKeeperMain.h"

#include <QIcon>

#include <cstdio>
#include <cstring>
#include <memory>

#ifndef ROUTERKEEPER_VERSION
#define ROUTERKEEPER_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    // A service given CAP_NET_RAW keeps it for the socket layer's one call alone: out of the
    // effective set, and out of reach of every switch command this program starts.
    routerkeeper::net::LowerNetworkPrivilege();
    // The program takes no command line. The toolkit would otherwise read its own options from
    // it (plugin folders, platform, style): it gets the program's name and nothing else. Only a
    // question about the program itself is answered, before any toolkit code runs.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs("Usage: routerkeeper\n"
                   "Pings the router once a minute and power-cycles it through the switch named\n"
                   "ROUTERN when it stops answering. Takes no arguments; see the README.\n",
                   stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("routerkeeper " ROUTERKEEPER_VERSION "\n", stdout);
        return 0;
    }
    static char programName[] = "routerkeeper";
    static char* fixedArgv[] = {programName, nullptr};
    int fixedArgc = 1;

    TApplication application(fixedArgc, fixedArgv);
    application.setWindowIcon(QIcon(QStringLiteral(":/routerkeeper/MAINICON.png")));
    application.setApplicationName(QStringLiteral("routerkeeper"));
    application.setDesktopFileName(QStringLiteral(ROUTERKEEPER_APP_ID));

    // The one window, held for the whole run: it lives until the loop has ended and goes before
    // the application object. Nothing else reaches it through a global; what its handlers share
    // is its own.
    const auto frmKeeperMain =
        std::make_unique<TfrmKeeperMain>(nullptr, RouterSettingSource(), MakeRealPlatform());
    frmKeeperMain->show();
    application.exec();
    return 0;
}
