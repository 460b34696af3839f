// The live display with the emulated dosimeter in real time, in a real window (run under Xvfb
// when it is installed): the rate mode is started from the main window, the readings arrive,
// and lowering the danger threshold below the reading turns the background to the danger
// colour. With TR_SCREENSHOT_DIR set it saves the main window and the preferences window there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "AppDelegate.h"
#include "ColorManager.h"
#include "EmulationSelector.h"
#include "LiveValueView.h"
#include "OptionWindow.h"
#include "ProgramLook.h"
#include "QtMainQueue.h"
#include "QtWait.h"
#include "RealtimePreferencesWindow.h"
#include "TestDefaults.h"

namespace {

void saveScreenshot(QWidget* window, const char* name) {
    const char* dir = std::getenv("TR_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(QDir(dir).filePath(name)));
}

TEST(LiveWindow, RateModeOfTheEmulatedDosimeterShowsReadingsAndDangerColours) {
    trtest::lookLikeTheProgram();
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    QtMainQueue mainQueue;
    mainQueue.install();
    {
        TestDefaults store;
        AppDelegate delegate;
        OptionWindow* window = delegate.window();
        window->resize(560, 460);
        window->show();
        delegate.setEmulatedDumpPath(platform::emulationPathFromEnvironment());
        delegate.applicationDidFinishLaunching();
        auto* view = window->findChild<LiveValueView*>();
        ASSERT_NE(view, nullptr);

        // The emulated device arrives, connects and becomes idle.
        WAIT_UNTIL(view->startRateButton()->isEnabled(), 30000);
        view->startRateButton()->click();
        EXPECT_EQ(store->integerForKey(defaults::OnlineMode), 1);
        const QString reading = QString::fromUtf8("0.120 μSv/h");
        WAIT_UNTIL(view->valueLabel()->text() == reading, 10000);
        EXPECT_TRUE(view->stopButton()->isEnabled());
        const QColor windowBackground = QApplication::palette().color(QPalette::Window);
        EXPECT_EQ(view->backgroundView()->palette().color(QPalette::Window), windowBackground);
        EXPECT_EQ(view->valueLabel()->palette().color(QPalette::WindowText), QColor(40, 170, 40));

        store->setValue(defaults::DangerRateValue, 0.1);
        EXPECT_EQ(view->backgroundView()->palette().color(QPalette::Window), QColor(220, 0, 21));
        EXPECT_EQ(view->valueLabel()->palette().color(QPalette::WindowText), Qt::white);
        // The next readings keep it so.
        QTest::qWait(1500);
        EXPECT_EQ(view->valueLabel()->text(), reading);
        EXPECT_EQ(delegate.colorManager().backgroundColor(), QColor(220, 0, 21));
        saveScreenshot(window, "live-value.png");

        delegate.showPreferences();
        QWidget* prefs = delegate.prefWindowController()->window();
        WAIT_UNTIL(prefs->isVisible(), 5000);
        saveScreenshot(prefs, "preferences.png");
        prefs->close();

        view->stopButton()->click();
        WAIT_UNTIL(view->valueLabel()->text() == QString("---"), 5000);
        WAIT_UNTIL(view->startRateButton()->isEnabled(), 10000);
        EXPECT_EQ(view->backgroundView()->palette().color(QPalette::Window), windowBackground);
    }
    mainQueue.uninstall();
    QLocale::setDefault(QLocale::c());
}

}  // namespace
