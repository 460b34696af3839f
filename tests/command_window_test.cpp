// The commands in the real main window: the File menu, the command bar in the command area,
// the Alt-key swap of the views tagged 478 and 479, and the delegate's observations reaching
// the clock question and the failure alert.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <ctime>

#include "AppDelegate.h"
#include "CommandBar.h"
#include "DeviceAlerts.h"
#include "Localization.h"
#include "OptionWindow.h"
#include "Presenter.h"
#include "RealtimePreferencesWindow.h"
#include "TRDevice.h"
#include "TRDeviceInfo.h"
#include "USBMonitor.h"
#include "UserDefaults.h"
#include "VirtualRuntime.h"
#include "ui_CommandBar.h"
#include "ui_MainWindow.h"

using namespace std::chrono_literals;
using Kind = RecordingPresenter::Kind;

namespace {

// Connected from construction, so handing it to the delegate counts as a connected, idle device
// and enables the commands that read it.
class FakeDevice : public TRDevice {
public:
    FakeDevice() { connected_.set(true); }
    // These setters change the observable state directly, which fires the delegate's observations
    // just as a real device would.
    void setInfo(std::shared_ptr<TRDeviceInfo> info) { info_.set(std::move(info)); }
    void setCanSetTime(bool value) { canSetTime_.set(value); }
    void fail(const std::string& text) {
        error_.set(text);
        failed_.set(true);
    }
};

// Returns no USB monitor, so no hot-plug source exists and a device appears only through
// setDevice.
class NoMonitorDelegate : public AppDelegate {
protected:
    std::unique_ptr<USBMonitor> makeMonitor() override { return nullptr; }
};

// Builds a device version line whose clock shows the given moment in local time, formatted
// day.month.two-digit-year, as the device writes it. This lets the delegate compute a clock offset
// against the virtual runtime.
std::string versionLineShowing(std::chrono::system_clock::time_point moment) {
    std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d.%m.%y %H:%M:%S", &local);
    return std::string("Version 7.03LB07 60417 12F0 ") + stamp;
}

// Sends the key event synchronously, so its effect on the tagged views can be checked on the very
// next line.
void sendKey(QWidget* to, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(type, key, modifiers);
    QApplication::sendEvent(to, &event);
}

}  // namespace

// The delegate is a member with a default initializer, so it is built before the constructor body
// installs the store and the presenter. The virtual runtime is installed before anything else is
// built.
class CommandWindow : public ::testing::Test {
protected:
    CommandWindow() : store(dir.filePath("settings.conf")) {
        UserDefaults::setStandard(&store);
        Presenter::setCurrent(&presenter);
    }
    // Destroys the delegate first, while the presenter and the store are still installed, and only
    // then clears both globals.
    ~CommandWindow() override {
        delegate.reset();
        Presenter::setCurrent(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    trtest::VirtualRuntime runtime;
    trtest::ScopedRuntime installed{runtime};
    QTemporaryDir dir;
    UserDefaults store;
    RecordingPresenter presenter;
    std::unique_ptr<NoMonitorDelegate> delegate = std::make_unique<NoMonitorDelegate>();
    Ui::CommandBar& bar() { return delegate->commandBar().ui(); }
};

// The File menu holds open, save, save as, a separator and quit, in that order. The command bar
// lives in the window's command area.
TEST_F(CommandWindow, FileMenuAndCommandBar) {
    QMenu* file = delegate->window()->ui().menuFile;
    QList<QAction*> items = file->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0], delegate->commands().openAction());
    EXPECT_EQ(items[1], delegate->commands().saveAction());
    EXPECT_EQ(items[2], delegate->commands().saveAsAction());
    EXPECT_TRUE(items[3]->isSeparator());
    EXPECT_EQ(items[4], delegate->window()->ui().actionQuit);

    EXPECT_EQ(delegate->commandBar().parentWidget(), delegate->window()->ui().commandArea);
    EXPECT_EQ(bar().readOutButton->text().toStdString(), L("commands.read_out"));
    EXPECT_EQ(bar().preferencesButton->text().toStdString(), L("commands.preferences"));
    // No device: only open and the preferences can do anything.
    auto* graph = delegate->window()->findChild<QPushButton*>("graphButton");
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->text().toStdString(), L("graph.command.title"));
    // The commands that need something to read: with no device they are all disabled, while open
    // and the preferences stay enabled.
    const std::vector<QPushButton*> reading{bar().readOutButton, bar().dumpButton, graph};
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_FALSE(items[2]->isEnabled());
    for (QPushButton* button : reading) EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(bar().cancelButton->isEnabled());
    EXPECT_TRUE(bar().preferencesButton->isEnabled());
    // A device that is connected and idle: the commands that read it, but no cancel.
    delegate->setDevice(std::make_shared<FakeDevice>());
    // A connected, idle device enables every File menu item and every reading button, but not
    // cancel, because nothing is running.
    for (QAction* item : items) EXPECT_TRUE(item->isEnabled());
    for (QPushButton* button : reading) EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(bar().cancelButton->isEnabled());

    // The preferences button opens the preferences window, created once and kept.
    EXPECT_EQ(delegate->prefWindowController(), nullptr);
    // The preferences controller is created on first use. A second request through the action gets
    // the same controller back.
    bar().preferencesButton->click();
    ASSERT_NE(delegate->prefWindowController(), nullptr);
    auto* preferences = delegate->prefWindowController();
    delegate->commands().preferencesAction()->trigger();
    EXPECT_EQ(delegate->prefWindowController(), preferences);

    // The read-out button runs its command: the save panel on the main window.
    presenter.setNextFileName(std::nullopt);
    bar().readOutButton->click();
    ASSERT_EQ(presenter.requests(Kind::FilePanel).size(), 1u);
    EXPECT_EQ(presenter.requests(Kind::FilePanel)[0].window, delegate->window());
}

// Views tagged 479 (read out) and 478 (dump) swap while Alt is held: pressing Alt shows the dump
// button, and releasing it restores the read-out button.
TEST_F(CommandWindow, AltSwapsTheTaggedViewsUnlessATextFieldTakesIt) {
    OptionWindow* window = delegate->window();
    window->show();
    QWidget* readOut = bar().readOutButton;
    QWidget* dump = bar().dumpButton;
    EXPECT_EQ(readOut->property("tag").toInt(), 479);
    EXPECT_EQ(dump->property("tag").toInt(), 478);
    EXPECT_FALSE(readOut->isHidden());
    EXPECT_TRUE(dump->isHidden());

    sendKey(readOut, QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(readOut->isHidden());
    EXPECT_FALSE(dump->isHidden());
    sendKey(dump, QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_FALSE(readOut->isHidden());
    EXPECT_TRUE(dump->isHidden());

    // A key pressed with Alt held counts as held, too; leaving the window lets go.
    sendKey(readOut, QEvent::KeyPress, Qt::Key_D, Qt::AltModifier);
    EXPECT_FALSE(dump->isHidden());
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(window, &deactivate);
    EXPECT_TRUE(dump->isHidden());

    // A text field with the focus keeps Alt for its mnemonics.
    auto* field = new QLineEdit(window->ui().commandArea);
    field->show();
    window->activateWindow();
    field->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), field);
    {
        sendKey(field, QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
        EXPECT_FALSE(readOut->isHidden());
        EXPECT_TRUE(dump->isHidden());
    }
}

// Launch registers the delegate's observations. A device whose clock is 200 s behind and can set
// its time raises the clock question on the main window. Answer 1 declines it, so no date is set.
TEST_F(CommandWindow, TheDelegatesObservationsRaiseTheClockQuestionAndTheFailureAlert) {
    delegate->applicationDidFinishLaunching();
    auto device = std::make_shared<FakeDevice>();
    device->setCanSetTime(true);
    device->setInfo(TRDeviceInfo::initWithVersionString(versionLineShowing(runtime.now() - 200s)));
    delegate->setDevice(device);
    auto alerts = presenter.requests(Kind::Alert);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].alert.message.toStdString(), L("time.dialog.question.title"));
    EXPECT_EQ(alerts[0].window, delegate->window());
    presenter.answer(1);

    // The failure alert carries the device's error text as its informative text, under the timeout
    // title.
    device->fail("Driver Error: I/O Error");
    alerts = presenter.requests(Kind::Alert);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].alert.message.toStdString(), L("errors.device.timeout"));
    EXPECT_EQ(alerts[1].alert.informativeText, "Driver Error: I/O Error");

    int reloads = 0;
    delegate->alerts().setGraphReload([&] { ++reloads; });
    // A change to a bar colour default reaches the graph reload hook exactly once.
    store.setValue(defaults::DangerBarColor, "#ff112233");
    EXPECT_EQ(reloads, 1);
}
