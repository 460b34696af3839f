#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AppDelegate.h"
#include "Dispatch.h"
#include "Localization.h"
#include "Log.h"
#include "OptionWindow.h"
#include "QtMainQueue.h"

namespace {

// The one place where the emulated dosimeter is chosen: `--emulate DUMP` on the command line,
// or TAVONRELIK_EMULATE in the environment (the command line wins). The serial driver layer and
// the USB monitor read the choice when they are first used, after the launch has begun.
// Answers false when the command line is malformed.
bool selectEmulatedDosimeter(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--emulate") != 0) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tavonrelik-reader: --emulate needs a dump file\n");
            return false;
        }
        setenv("TAVONRELIK_EMULATE", argv[i + 1], 1);
        // Qt sees the command line without our option.
        for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!selectEmulatedDosimeter(argc, argv)) return 2;

    QApplication::setOrganizationName(QStringLiteral("TavonRelik"));
    QApplication::setOrganizationDomain(QStringLiteral("tavonrelik.org"));
    QApplication::setApplicationName(QStringLiteral("tavonrelik-reader"));
    QApplication::setApplicationVersion(QStringLiteral(TR_APP_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(TR_APP_ID));
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationDisplayName(QString::fromStdString(L("app.name")));
        if (auto icon = platform::findResource("images/Logo.png"))
            QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));

        // Before anything of the core can post to the main queue.
        QtMainQueue mainQueue;
        mainQueue.install();
        {
            AppDelegate delegate;
            delegate.window()->show();
            // Launching has finished once the event loop runs.
            QTimer::singleShot(0, &delegate,
                               [&delegate] { delegate.applicationDidFinishLaunching(); });
            status = app.exec();
        }
        // The observers and the device are gone; a device thread still waiting on the main
        // queue now runs its task itself.
        mainQueue.uninstall();
    }
    platform::RealRuntime::shutdown();
    trlog::flush();
    return status;
}
