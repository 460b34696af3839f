// The live display inside the application: the delegate's derived properties fed by the user
// defaults and the current device, the colour manager's bindings, the live view with its
// online-mode control, and the preferences window following the display unit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>

#include "ColorManager.h"
#include "LiveValueProperties.h"
#include "LiveValueView.h"
#include "RealtimePreferencesWindow.h"
#include "RemUnitStrategy.h"
#include "TRAppDelegate.h"
#include "TRDevice.h"
#include "TestDefaults.h"

namespace {

// Stands in for a real device: the test sets its protected observable fields directly, and each
// online-mode command is recorded in started ("R", "D", "X") instead of reaching hardware.
class FakeDevice : public TRDevice {
public:
    // It starts out connected and USB-connected, which the live view needs before it enables
    // online mode. FileLike further down is connected without usbConnected_ and gets "000".
    FakeDevice() {
        connected_.set(true);
        usbConnected_.set(true);
    }
    // Value and unit are two separate changes. Observers can therefore see the new value with the
    // old unit before the unit follows.
    void read(std::optional<double> value, std::optional<std::string> unit) {
        onlineValue_.set(value);
        onlineUnit_.set(std::move(unit));
    }
    void setBusy(bool busy) { busy_.set(busy); }
    void startRateMode() override { started << "R"; }
    void startDoseMode() override { started << "D"; }
    // The reading is cleared at once, but the completion is kept. Until the test calls
    // stopCompletion, the control stays in its stopping state with all three buttons off.
    void stopOnlineMode(std::function<void()> completion) override {
        started << "X";
        onlineValue_.set(std::nullopt);
        stopCompletion = std::move(completion);
    }
    QStringList started;
    std::function<void()> stopCompletion;
};

// Overriding makeMonitor to return nullptr means no USB monitor is made here. Devices reach the
// delegate only through setDevice.
class Delegate : public TRAppDelegate {
protected:
    std::unique_ptr<USBMonitor> makeMonitor() override { return nullptr; }
};

// The en_US locale gives "." as the decimal point in every expected string; the destructor sets
// the C locale back. Members are built in declaration order, so the delegate is made after the
// test defaults and destroyed before them.
class LiveDisplayTest : public ::testing::Test {
protected:
    LiveDisplayTest() { QLocale::setDefault(QLocale(QStringLiteral("en_US"))); }
    ~LiveDisplayTest() override { QLocale::setDefault(QLocale::c()); }

    TestDefaults store{QColor(236, 236, 236)};
    Delegate delegate;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
};

// At 2.2 with device unit rem, the text is 220.0 μrem/h (2.2 × 100). The slot on
// displayUnitChanged checks that the text already reads in Sv when that signal fires. So every
// derived value is updated before any listener runs.
TEST_F(LiveDisplayTest, OneChangeOfTheStoredUnitReachesAllThreeProperties) {
    delegate.setDevice(device);
    device->read(2.2, "rem");
    EXPECT_EQ(delegate.onlineValueString(), QString::fromUtf8("220.0 μrem/h"));
    QStringList announced;
    QObject::connect(&delegate.liveValue(), &LiveValueProperties::keyPathChanged,
                     [&](const QString& path) { announced << path; });
    std::optional<QString> textWhenUnitChanged;
    QObject::connect(&delegate.liveValue(), &LiveValueProperties::displayUnitChanged,
                     [&] { textWhenUnitChanged = delegate.onlineValueString(); });
    store->setValue(defaults::displayUnit, "Sv");
    EXPECT_EQ(announced, QStringList({"preferredDisplayUnit", "displayUnit",
                                      "displayValueTransformer", "onlineValueString"}));
    EXPECT_EQ(textWhenUnitChanged, QString::fromUtf8("2.200 μSv/h"));
    EXPECT_EQ(delegate.displayUnit(), "Sv");

    announced.clear();
    // Mode 2 picks the dose transformer, so the text loses "/h". Mode 3 has no transformer, so
    // there is no text at all.
    store->setValue(defaults::OnlineMode, 2);
    EXPECT_EQ(announced,
              QStringList({"onlineMode", "displayValueTransformer", "onlineValueString"}));
    EXPECT_EQ(delegate.onlineValueString(), QString::fromUtf8("2.200 μSv"));
    store->setValue(defaults::OnlineMode, 3);
    EXPECT_EQ(delegate.displayValueTransformer(), nullptr);
    EXPECT_EQ(delegate.onlineValueString(), std::nullopt);
}

// Mode follows the stored OnlineMode from the start, but value is bound only by
// applicationDidFinishLaunching. At 20.0 the colours are the danger pair (background 220,0,21); at
// 1.0 the font colour is 40,170,40. Replacing the device rebinds to the new one's reading, and
// nullptr clears it.
TEST_F(LiveDisplayTest, ColourManagerFollowsTheModeAndFromLaunchTheCurrentDevicesValue) {
    ColorManager& colors = delegate.colorManager();
    EXPECT_EQ(colors.mode(), 1);
    store->setValue(defaults::OnlineMode, 2);
    EXPECT_EQ(colors.mode(), 2);
    store->setValue(defaults::OnlineMode, 1);

    delegate.setDevice(device);
    device->read(20.0, "Sv");
    EXPECT_EQ(colors.value(), std::nullopt);  // not bound before launch
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(colors.value(), 20.0);
    EXPECT_EQ(colors.backgroundColor(), QColor(220, 0, 21));
    device->read(1.0, "Sv");
    EXPECT_EQ(colors.fontColor(), QColor(40, 170, 40));
    auto other = std::make_shared<FakeDevice>();
    other->read(5.0, "Sv");
    delegate.setDevice(other);
    EXPECT_EQ(colors.value(), 5.0);
    delegate.setDevice(nullptr);
    EXPECT_EQ(colors.value(), std::nullopt);
}

// install puts the view into the layout. After launch the colour manager drives the view's own
// background widget.
TEST_F(LiveDisplayTest, LiveViewShowsTheTextInTheFontColourOverTheBackgroundView) {
    QWidget area;
    auto* layout = new QVBoxLayout(&area);
    LiveValueView* view = LiveValueView::install(layout, delegate);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(delegate.colorManager().backgroundView(), view->backgroundView());

    delegate.setDevice(device);
    device->read(12.5, "Sv");
    QCoreApplication::processEvents();
    EXPECT_EQ(view->valueLabel()->text(), QString::fromUtf8("12.500 μSv/h"));
    // Large enough to read across a room, and never wider than the window.
    area.resize(900, 300);
    // The font grows to at least 48 points at 900 pixels wide. At 320 pixels it shrinks until the
    // text fits the label's contents rectangle.
    area.show();
    QCoreApplication::processEvents();
    EXPECT_GE(view->valueLabel()->font().pointSize(), 48);
    area.resize(320, 300);
    QCoreApplication::processEvents();
    QLabel* label = view->valueLabel();
    EXPECT_LT(label->font().pointSize(), 48);
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()),
              label->contentsRect().width());
    EXPECT_EQ(view->valueLabel()->palette().color(QPalette::WindowText), QColor(255, 255, 255));
    EXPECT_EQ(view->backgroundView()->palette().color(QPalette::Window), QColor(220, 0, 21));

    // A colour change recolours without a new reading.
    store->setColor(defaults::DangerFontColor, QColor(0, 0, 128));
    // Raising DangerRateValue to 20.0, above the 12.5 reading, leaves the danger state. The
    // background falls back to the application palette's window colour.
    EXPECT_EQ(view->valueLabel()->palette().color(QPalette::WindowText), QColor(0, 0, 128));
    store->setValue(defaults::DangerRateValue, 20.0);
    EXPECT_EQ(view->backgroundView()->palette().color(QPalette::Window),
              QApplication::palette().color(QPalette::Window));
}

TEST_F(LiveDisplayTest, OnlineModeControlNeedsAConnectedIdleDeviceAndStoresTheMode) {
    QWidget area;
    LiveValueView* view = LiveValueView::install(new QVBoxLayout(&area), delegate);
    // Events are processed first so that queued updates reach the buttons. The result is one digit
    // each for rate, dose and stop, e.g. "110" = both starts enabled.
    auto enabled = [&] {
        QCoreApplication::processEvents();
        return QString("%1%2%3")
            .arg(view->startRateButton()->isEnabled())
            .arg(view->startDoseButton()->isEnabled())
            .arg(view->stopButton()->isEnabled());
    };
    EXPECT_EQ(enabled(), "000");  // no device
    delegate.setDevice(device);
    EXPECT_EQ(enabled(), "110");
    device->setBusy(true);
    EXPECT_EQ(enabled(), "000");
    device->setBusy(false);
    EXPECT_EQ(enabled(), "110");

    // Starting a mode stores it in OnlineMode: dose is 2 and rate is 1. The colour manager follows
    // the stored value.
    view->startDoseButton()->click();
    EXPECT_EQ(device->started, QStringList{"D"});
    EXPECT_EQ(store->integerForKey(defaults::OnlineMode), 2);
    EXPECT_EQ(delegate.colorManager().mode(), 2);
    EXPECT_EQ(enabled(), "001");

    view->stopButton()->click();
    EXPECT_EQ(device->started, QStringList({"D", "X"}));
    EXPECT_EQ(enabled(), "000");  // until the stop is done
    device->stopCompletion();
    EXPECT_EQ(enabled(), "110");

    view->startRateButton()->click();
    EXPECT_EQ(store->integerForKey(defaults::OnlineMode), 1);
    // A replaced device ends what the control knows of the old one's online mode, even while
    // its stop is under way; the old stop's end then changes nothing.
    view->stopButton()->click();
    auto usbDevice = std::make_shared<FakeDevice>();
    delegate.setDevice(usbDevice);
    EXPECT_EQ(enabled(), "110");
    view->startRateButton()->click();
    EXPECT_EQ(enabled(), "001");
    device->stopCompletion();
    EXPECT_EQ(enabled(), "001");
    delegate.setDevice(std::make_shared<FakeDevice>());
    EXPECT_EQ(enabled(), "110");
    // A file device (no USB) offers no online mode.
    class FileLike : public TRDevice {
    public:
        FileLike() { connected_.set(true); }
    };
    // Connected without usbConnected_ gives "000", so online mode needs the USB flag as well.
    delegate.setDevice(std::make_shared<FileLike>());
    EXPECT_EQ(enabled(), "000");
}

// The first showPreferences makes the window, and the second returns the same controller. The
// warning-rate field shows 2.2 in Sv and 220 in rem (×100). The unit strategy follows the device's
// unit even while the window is closed.
TEST_F(LiveDisplayTest, PreferencesAreMadeOnceAndFollowTheDeviceUnitOpenOrClosed) {
    delegate.setDevice(device);
    delegate.setOnlyShowBarColors(true);
    delegate.showPreferences();
    RealtimePreferencesWindow* prefs = delegate.prefWindowController();
    ASSERT_NE(prefs, nullptr);
    EXPECT_TRUE(prefs->onlyShowBarColors());
    EXPECT_TRUE(prefs->deviceUnitButton()->isChecked());
    auto* warningRate = prefs->window()->findChild<QLineEdit*>("warningRateField");
    EXPECT_EQ(warningRate->text(), "2.2");

    device->read(0.12, "rem");
    EXPECT_NE(dynamic_cast<RemUnitStrategy*>(prefs->unitStrategy().get()), nullptr);
    EXPECT_EQ(warningRate->text(), "220");

    prefs->window()->close();
    device->read(0.12, "Sv");
    EXPECT_EQ(dynamic_cast<RemUnitStrategy*>(prefs->unitStrategy().get()), nullptr);
    delegate.showPreferences();
    EXPECT_EQ(delegate.prefWindowController(), prefs);
    EXPECT_EQ(warningRate->text(), "2.2");

    // Choosing "rem" reaches the live display; choosing "device" again follows the device.
    prefs->remUnitButton()->click();
    EXPECT_EQ(delegate.displayUnit(), "rem");
    EXPECT_EQ(delegate.onlineValueString(), QString::fromUtf8("12.0 μrem/h"));
    prefs->deviceUnitButton()->click();
    EXPECT_EQ(delegate.displayUnit(), "Sv");
    EXPECT_EQ(warningRate->text(), "2.2");
}

}  // namespace
