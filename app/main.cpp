#include "TApplication.h"
#include "UTelldusMain.h"

#include <QIcon>

#include <memory>

int main(int argc, char** argv) {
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
