#include "SecureEnvironment.h"
#include "TApplication.h"
#include "UTelldusMain.h"

#include <QIcon>

#include <memory>

int main(int argc, char** argv) {
    // Before the toolkit looks at the environment: with CAP_NET_RAW, the caller must not choose
    // the code that runs in this process.
    if (RunsWithRaisedPrivilege())
        KeepOnlySafeEnvironment();
    TApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/routerkeeper/MAINICON.png")));
    application.setApplicationName(QStringLiteral("routerkeeper"));
    application.setDesktopFileName(QStringLiteral("routerkeeper"));

    // The window lives until the loop has ended and goes before the application object.
    const auto window = std::make_unique<TfrmTelldusMain>();
    window->show();
    application.exec();
    return 0;
}
