#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AppDelegate.h"
#include "Dispatch.h"
#include "EmulationSelector.h"
#include "Localization.h"
#include "Log.h"
#include "OptionWindow.h"
#include "ProcessSetup.h"
#include "QtMainQueue.h"
#include "SystemInformation.h"

namespace {

// The one place where the emulated dosimeter is chosen: `--emulate DUMP` on the command line,
// or TAVONRELIK_EMULATE in the environment (the command line wins). The delegate puts it in
// place at launch. The option is taken out of the command line before Qt sees it; a malformed
// one ends the program.
std::optional<std::string> emulatedDumpPath(int& argc, char** argv, bool* malformed) {
    std::optional<std::string> path = platform::emulationPathFromEnvironment();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--emulate") != 0) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tavonrelik-reader: --emulate needs a dump file\n");
            *malformed = true;
            return std::nullopt;
        }
        path = argv[i + 1];
        for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return path;
}

// Every thread of ours carries a name beginning with "TR" (device thread, runtime queues,
// timer).
std::string threadsOfOurs() {
    std::string names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("TR", 0) == 0)
            names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// The quit has ended the device's work before the event loop ended, so no thread of ours should
// be left. One that is (a driver call that hung past the quit's own wait) runs on, its deliveries
// now on itself, and gets a few seconds more; one still running then is a fault worth seeing.
void waitForThreadsOfOurs(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string left = threadsOfOurs();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = threadsOfOurs();
    }
    if (left.empty()) return;
    TRLogWarn("Threads left at exit: %s", left.c_str());
    std::fprintf(stderr, "tavonrelik-reader: Threads left at exit: %s\n", left.c_str());
}

// For the start-up benchmark: prints the monotonic clock at the first idle of the event loop,
// once the window is shown and the launch has run, and quits.
void exitWhenShown(AppDelegate& delegate) {
    QTimer::singleShot(0, &delegate, [&delegate] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("shown-at-ns %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        delegate.terminate();
    });
}

// The emulated device's clock and faults (TAVONRELIK_EMULATE_*): a malformed one ends the
// program before it starts, so that a run never shows something else than was asked for.
bool emulationSettingsAccepted(bool emulated) {
    Error error;
    std::optional<platform::EmulationSettings> settings =
        platform::emulationSettingsFromEnvironment(&error);
    if (!settings) {
        std::fprintf(stderr, "tavonrelik-reader: %s\n", error.localizedDescription().c_str());
        return false;
    }
    if (settings->any() && !emulated)
        std::fprintf(stderr,
                     "tavonrelik-reader: the TAVONRELIK_EMULATE_* settings take effect only with "
                     "--emulate or TAVONRELIK_EMULATE\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    platform::setUpProcess();
    bool malformed = false;
    std::optional<std::string> dumpPath = emulatedDumpPath(argc, argv, &malformed);
    if (malformed || !emulationSettingsAccepted(dumpPath.has_value())) return 2;

    QApplication::setOrganizationName(QStringLiteral("TavonRelik"));
    QApplication::setOrganizationDomain(QStringLiteral("tavonrelik.org"));
    QApplication::setApplicationName(QStringLiteral("tavonrelik-reader"));
    QApplication::setApplicationVersion(QStringLiteral(TR_APP_VERSION));
    QGuiApplication::setDesktopFileName(
        QString::fromStdString(SystemInformation::bundleIdentifier()));
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationDisplayName(QString::fromStdString(L("app.name")));
        if (auto icon = platform::findResource("images/Logo.png")) {
            // Read as the PNG it is: from a file name the icon first looks for an icon engine
            // and its reader asks every image-format plugin about the format, which together
            // cost more at start-up than decoding the picture.
            QImageReader reader(QString::fromStdString(icon->string()), "png");
            reader.setAutoDetectImageFormat(false);
            const QImage image = reader.read();
            if (!image.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
        }

        // Before anything of the core can post to the main queue.
        QtMainQueue mainQueue;
        mainQueue.install();
        {
            AppDelegate delegate;
            delegate.setEmulatedDumpPath(dumpPath);
            delegate.window()->show();
            // Launching has finished once the event loop runs.
            QTimer::singleShot(0, &delegate,
                               [&delegate] { delegate.applicationDidFinishLaunching(); });
            if (qEnvironmentVariableIsSet("TAVONRELIK_EXIT_WHEN_SHOWN")) exitWhenShown(delegate);
            status = app.exec();
        }
        // The observers and the device are gone; a device thread still waiting on the main
        // queue now runs its task itself.
        mainQueue.uninstall();
    }
    platform::RealRuntime::shutdown();
    waitForThreadsOfOurs(std::chrono::seconds(10));
    trlog::flush();
    return status;
}
