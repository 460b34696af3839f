// The application delegate on the offscreen platform: defaults at launch, the followed
// preferences, the current device through USB arrival and removal, and termination. The USB
// bus and the devices are fakes; the delayed quit runs in virtual time.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <memory>

#include "AppDelegate.h"
#include "CurrentObservation.h"
#include "Error.h"
#include "Log.h"
#include "LogCapture.h"
#include "OptionWindow.h"
#include "Progress.h"
#include "QtMessageCapture.h"
#include "SystemInformation.h"
#include "TRDevice.h"
#include "TRFileDevice.h"
#include "USBMonitor.h"
#include "UserDefaults.h"
#include "VirtualRuntime.h"

using namespace std::chrono_literals;

namespace {

// ----- Fakes: the bus, a USB device -----

class FakeBusDevice : public platform::usb::Device {
public:
    explicit FakeBusDevice(std::uint64_t id) : id_(id) {}
    std::uint32_t service() const override { return static_cast<std::uint32_t>(id_); }
    bool entryID(std::uint64_t* out) const override {
        *out = id_;
        return true;
    }
    std::string name() const override { return "fake"; }
    platform::usb::Status locationID(std::uint32_t* out) const override {
        *out = static_cast<std::uint32_t>(id_);
        return platform::usb::kSuccess;
    }
    platform::usb::Status open() override { return platform::usb::kSuccess; }
    platform::usb::Status reEnumerate() override { return platform::usb::kSuccess; }
    platform::usb::Status close() override { return platform::usb::kSuccess; }
    platform::usb::Status addInterestNotification(
        std::unique_ptr<platform::usb::Notification>* out) override {
        *out = std::make_unique<platform::usb::Notification>();
        return platform::usb::kSuccess;
    }

private:
    std::uint64_t id_;
};

// The test plugs and unplugs; the monitor above it is the real one.
struct FakeBus {
    platform::usb::HotplugSource::Callbacks callbacks;
    std::uint64_t nextID = 1;

    std::shared_ptr<FakeBusDevice> plugIn() {
        auto device = std::make_shared<FakeBusDevice>(nextID++);
        callbacks.arrival(device);
        return device;
    }
    void unplug(const std::shared_ptr<FakeBusDevice>& device) { callbacks.removal(device); }
};

class FakeSource : public platform::usb::HotplugSource {
public:
    explicit FakeSource(FakeBus& bus) : bus_(bus) {}
    bool start(Callbacks callbacks) override {
        bus_.callbacks = std::move(callbacks);
        return true;
    }
    void stop() override { bus_.callbacks = {}; }

private:
    FakeBus& bus_;
};

class FakeUSBDevice : public TRDevice {
public:
    FakeUSBDevice() {
        usbConnected_.set(true);
        connected_.set(true);
    }
    void setProgress(std::shared_ptr<Progress> progress) { progress_.set(std::move(progress)); }
    void setInfoVersionLine(const std::string& line) {
        info_.set(TRDeviceInfo::initWithVersionString(line));
    }
    void setFailed(bool failed) { failed_.set(failed); }
    void setBusy(bool busy) { busy_.set(busy); }
    void setError(std::string text) { error_.set(std::move(text)); }
};

class TestDelegate : public AppDelegate {
public:
    explicit TestDelegate(FakeBus& bus) : bus_(bus) {}
    int quits = 0;
    int rolls = 0;
    int loggingSetUps = 0;
    std::shared_ptr<FakeUSBDevice> lastCreated;

protected:
    std::unique_ptr<USBMonitor> makeMonitor() override {
        return USBMonitor::create(std::make_unique<FakeSource>(bus_));
    }
    std::shared_ptr<TRDevice> makeUSBDevice() override {
        lastCreated = std::make_shared<FakeUSBDevice>();
        return lastCreated;
    }
    // The user's log folder stays untouched; the outputs have tests of their own.
    void setupLogging() override { ++loggingSetUps; }
    void rollDeviceLog() override { ++rolls; }
    void quitApplication() override { ++quits; }

private:
    FakeBus& bus_;
};

class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() : store(dir.filePath("settings.conf")) { UserDefaults::setStandard(&store); }
    ~AppDelegateTest() override { UserDefaults::setStandard(nullptr); }

    TestDelegate& launched() {
        delegate = std::make_unique<TestDelegate>(bus);
        delegate->applicationDidFinishLaunching();
        return *delegate;
    }

    trtest::VirtualRuntime runtime;
    trtest::ScopedRuntime installed{runtime};
    QTemporaryDir dir;
    UserDefaults store;
    FakeBus bus;
    std::unique_ptr<TestDelegate> delegate;
};

// ----- Defaults and followed preferences -----

TEST_F(AppDelegateTest, FirstLaunchReadsEveryDefaultWithThePaletteWindowColour) {
    TestDelegate delegate(bus);
    const QColor window = QApplication::palette().color(QPalette::Window);
    for (const auto& [key, value] : defaults::readerDefaults(window))
        EXPECT_EQ(store.value(key), value) << key.toStdString();
    EXPECT_EQ(store.colorForKey(defaults::NormalBackgroundColor), window);
    EXPECT_FALSE(store.hasValue(defaults::displayUnit));
    EXPECT_EQ(delegate.onlineMode().get(), 1);
    EXPECT_FALSE(delegate.preferredDisplayUnit().get().has_value());
    EXPECT_TRUE(delegate.onlyShowBarColors());
}

TEST_F(AppDelegateTest, AStoredValueSurvivesRegistration) {
    store.setValue(defaults::WarningRateValue, 5.5);
    store.setValue(defaults::OnlineMode, 2);
    TestDelegate delegate(bus);
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::WarningRateValue), 5.5);
    EXPECT_EQ(delegate.onlineMode().get(), 2);
}

TEST_F(AppDelegateTest, OnlineModeAndDisplayUnitFollowTheStoredValues) {
    TestDelegate delegate(bus);
    int unitChanges = 0;
    Observation watch = delegate.preferredDisplayUnit().observe([&] { ++unitChanges; });
    store.setValue(defaults::OnlineMode, 2);
    EXPECT_EQ(delegate.onlineMode().get(), 2);
    store.setValue(defaults::displayUnit, "rem");
    EXPECT_EQ(delegate.preferredDisplayUnit().get(), QString("rem"));
    store.removeValue(defaults::displayUnit);
    EXPECT_FALSE(delegate.preferredDisplayUnit().get().has_value());
    EXPECT_EQ(unitChanges, 2);
}

// ----- Launch -----

TEST_F(AppDelegateTest, LaunchLogsTheStartLineThenCreatesTheMonitor) {
    trlog::ScopedCapture log;
    TestDelegate& app = launched();
    ASSERT_NE(app.monitor(), nullptr);
    EXPECT_EQ(app.loggingSetUps, 1);
    auto texts = log.texts(trlog::ContextDefault);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Application started Version: " + SystemInformation::appVersion() +
                            " on Linux: " + SystemInformation::osVersion());
    EXPECT_EQ(texts[1], "Initializing USB Monitor");
}

// ----- Arrival and removal -----

enum class Start { None, Usb, File };
enum class Event { Arrival, Removal };
struct Row {
    Start start;
    Event event;
    const char* expected;  // "none", "new usb", "same"
    int rolls;
};

TEST_F(AppDelegateTest, ArrivalAndRemovalFollowTheStateTable) {
    const Row rows[] = {
        {Start::None, Event::Arrival, "new usb", 0}, {Start::Usb, Event::Arrival, "new usb", 0},
        {Start::Usb, Event::Removal, "none", 1},     {Start::File, Event::Arrival, "new usb", 0},
        {Start::File, Event::Removal, "same", 0},    {Start::None, Event::Removal, "same", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "start " << int(row.start) << " event " << int(row.event));
        TestDelegate& app = launched();
        // The bus holds one device so that a removal has a recorded device to report.
        auto plugged = bus.plugIn();
        if (row.start == Start::None) app.setDevice(nullptr);
        if (row.start == Start::File) app.setDevice(TRFileDevice::initWithProtocol(nullptr));
        std::shared_ptr<TRDevice> before = app.device().get();
        trlog::ScopedCapture log;

        if (row.event == Event::Arrival)
            bus.plugIn();
        else
            bus.unplug(plugged);

        std::shared_ptr<TRDevice> after = app.device().get();
        if (std::string(row.expected) == "none") {
            EXPECT_EQ(after, nullptr);
        }
        if (std::string(row.expected) == "same") {
            EXPECT_EQ(after, before);
        }
        if (std::string(row.expected) == "new usb") {
            EXPECT_NE(after, before);
            EXPECT_EQ(after, app.lastCreated);
        }
        EXPECT_EQ(app.rolls, row.rolls);
        EXPECT_TRUE(
            log.contains(row.event == Event::Arrival ? "USB Device Found" : "USB Device Removed"));
        delegate.reset();
    }
}

// The monitor holds the delegate weakly: a report after the delegate is gone reaches nobody.
TEST_F(AppDelegateTest, TheMonitorDoesNotKeepItsDelegate) {
    TestDelegate& app = launched();
    std::weak_ptr<USBMonitorDegelate> held = app.monitor()->delegate();
    EXPECT_FALSE(held.expired());
    delegate.reset();
    EXPECT_TRUE(held.expired());
}

// ----- "device.<key>" through replacements -----

TEST_F(AppDelegateTest, DeviceKeyObservationsFollowEveryReplacement) {
    TestDelegate& app = launched();
    int calls = 0;
    auto watch = followDevice(
        app.device(), [&] { ++calls; }, &TRDevice::failed, &TRDevice::info);
    auto first = std::make_shared<FakeUSBDevice>();
    auto second = std::make_shared<FakeUSBDevice>();
    app.setDevice(first);
    EXPECT_EQ(calls, 1);  // the replacement itself
    first->setFailed(true);
    EXPECT_EQ(calls, 2);
    app.setDevice(second);
    EXPECT_EQ(calls, 3);
    first->setFailed(false);  // the old device is no longer heard
    EXPECT_EQ(calls, 3);
    second->setInfoVersionLine("Version 7.09LB07 73205 31A7 22.09.25 08:01:35");
    EXPECT_EQ(calls, 4);

    int progressCalls = 0;
    auto progressWatch = followDeviceProgress(app.device(), [&] { ++progressCalls; });
    auto progress = std::make_shared<Progress>(100);
    second->setProgress(progress);
    EXPECT_EQ(progressCalls, 1);
    progress->completedUnitCount.set(50);
    EXPECT_EQ(progressCalls, 2);
    second->setProgress(std::make_shared<Progress>(10));
    progress->completedUnitCount.set(60);  // the replaced progress is no longer heard
    EXPECT_EQ(progressCalls, 3);
}

// ----- Termination -----

TEST_F(AppDelegateTest, QuitDuringATransferCancelsItAndQuitsThreeSecondsLater) {
    TestDelegate& app = launched();
    auto device = std::make_shared<FakeUSBDevice>();
    auto transfer = std::make_shared<Progress>(100);
    transfer->cancellable.set(true);
    device->setProgress(transfer);
    app.setDevice(device);
    trlog::ScopedCapture log;

    app.terminate();
    EXPECT_TRUE(transfer->cancelled.get());
    EXPECT_TRUE(app.terminationPending());
    EXPECT_TRUE(log.contains("Application should Terminate"));
    runtime.runMainFor(2900ms);
    EXPECT_EQ(app.quits, 0);
    app.terminate();  // a second request while waiting changes nothing
    runtime.runMainFor(200ms);
    EXPECT_EQ(app.quits, 1);
    EXPECT_FALSE(app.terminationPending());
}

TEST_F(AppDelegateTest, QuitWithoutACancellableProgressQuitsAtOnce) {
    TestDelegate& app = launched();
    app.terminate();  // no device
    EXPECT_EQ(app.quits, 1);

    auto device = std::make_shared<FakeUSBDevice>();
    auto clockSetting = std::make_shared<Progress>(34);
    device->setProgress(clockSetting);
    app.setDevice(device);
    app.terminate();
    EXPECT_EQ(app.quits, 2);
    EXPECT_FALSE(clockSetting->cancelled.get());
}

TEST_F(AppDelegateTest, ClosingTheMainWindowQuitsAndWillTerminateLogs) {
    TestDelegate& app = launched();
    app.window()->show();
    app.window()->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(app.quits, 1);

    trlog::ScopedCapture log;
    app.applicationWillTerminate();
    EXPECT_TRUE(log.contains("Application will Terminate"));
}

TEST_F(AppDelegateTest, TheQuitActionIsATerminationRequest) {
    TestDelegate& app = launched();
    app.window()->findChild<QAction*>("actionQuit")->trigger();
    EXPECT_EQ(app.quits, 1);
}

// ----- What the window shows -----

TEST_F(AppDelegateTest, TheWindowShowsTheCurrentDevice) {
    TestDelegate& app = launched();
    auto label = [&](const char* name) {
        return app.window()->findChild<QLabel*>(name)->text().toStdString();
    };
    EXPECT_EQ(label("deviceStateLabel"), "No device");
    auto device = std::make_shared<FakeUSBDevice>();
    app.setDevice(device);
    device->setInfoVersionLine("Version 7.09LB07 73205 31A7 22.09.25 08:01:35");
    EXPECT_EQ(label("serialNumberLabel"), "73205");
    EXPECT_EQ(label("firmwareLabel"), "7.09LB07");

    // The operation's progress while the device is busy: a fraction, or a busy indicator.
    auto* bar = app.window()->findChild<QProgressBar*>("progressBar");
    auto transfer = std::make_shared<Progress>(100);
    transfer->localizedDescription.set("Reading the protocol…");
    device->setProgress(transfer);
    device->setBusy(true);
    transfer->completedUnitCount.set(25);
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 250);
    EXPECT_EQ(label("progressLabel"), "Reading the protocol…");
    device->setProgress(std::make_shared<Progress>(-1));
    EXPECT_EQ(bar->maximum(), 0);
    device->setBusy(false);
    EXPECT_TRUE(bar->isHidden());

    // The failure text while the device has failed.
    auto* failure = app.window()->findChild<QLabel*>("failureLabel");
    EXPECT_TRUE(failure->isHidden());
    device->setError("Driver return code: 4");
    device->setFailed(true);
    EXPECT_FALSE(failure->isHidden());
    EXPECT_EQ(label("failureLabel"), "Driver return code: 4");

    app.setDevice(nullptr);
    EXPECT_EQ(label("deviceStateLabel"), "No device");
    EXPECT_EQ(label("serialNumberLabel"), "–");
    EXPECT_TRUE(failure->isHidden());
}

// ----- Small utilities -----

TEST(QtMessageCaptureTest, AQtWarningComesBackOnContextZeroWhileTheCaptureRuns) {
    installQtMessageCapture();
    trlog::startCapture();
    trlog::ScopedCapture log;
    qWarning("a toolkit warning");
    trlog::stopCapture();
    qWarning("after the capture");
    removeQtMessageCapture();
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "a toolkit warning");
    EXPECT_EQ(messages[0].context, trlog::ContextDefault);
    EXPECT_EQ(messages[0].level, trlog::Level::Warning);
}

// The commands attach the target file to errors that may already name one.
TEST(ErrorUserInfoTest, AddingAKeyTheErrorHoldsReplacesItAndKeepsTheRest) {
    ErrorUserInfo info;
    info.localizedDescription = "Could not export";
    info.targetURL = URL::fileURL("/tmp/old.xlsx");
    const Error original("TRTestDomain", 7, info);
    ErrorUserInfo added;
    added.targetURL = URL::fileURL("/tmp/new.xlsx");
    const Error copy = original.errorByAddingUserInfo(added);
    EXPECT_EQ(copy.domain(), "TRTestDomain");
    EXPECT_EQ(copy.code(), 7);
    EXPECT_EQ(copy.localizedDescription(), "Could not export");
    ASSERT_TRUE(copy.userInfo().targetURL);
    EXPECT_EQ(copy.userInfo().targetURL->path(), "/tmp/new.xlsx");
    EXPECT_EQ(original.userInfo().targetURL->path(), "/tmp/old.xlsx");
}

TEST(SystemInformationTest, OsVersionIsMajorMinorPatchOfTheKernelRelease) {
    const std::pair<const char*, const char*> rows[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"6.18.44", "6.18.44"},
        {"5.15", "5.15.0"},
        {"4.19.0.1", "4.19.0"},
        {"6-rc1", "6.0.0"},
        {"", "0.0.0"},
        {"abc", "0.0.0"},
    };
    for (const auto& [release, expected] : rows)
        EXPECT_EQ(SystemInformation::osVersionFromRelease(release), expected) << release;
    EXPECT_EQ(SystemInformation::appVersion(),
              SystemInformation::shortVersion() + " (" + SystemInformation::buildVersion() + ")");
}

}  // namespace
