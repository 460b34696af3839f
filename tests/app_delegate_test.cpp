// The application delegate on the offscreen platform: defaults at launch, the followed
// preferences, the current device through USB arrival and removal, and termination. The USB
// bus and the devices are fakes; the delayed quit runs in virtual time.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <map>
#include <memory>

#include "AppDelegate.h"
#include "CurrentObservation.h"
#include "EmulatedDosimeter.h"
#include "Error.h"
#include "LiveValueView.h"
#include "Log.h"
#include "LogCapture.h"
#include "OptionWindow.h"
#include "Presenter.h"
#include "Progress.h"
#include "QtMessageCapture.h"
#include "SystemInformation.h"
#include "TRDevice.h"
#include "TRFileDevice.h"
#include "TRUSBDevice.h"
#include "USBMonitor.h"
#include "UsbDeviceTestSupport.h"
#include "UserDefaults.h"
#include "VirtualRuntime.h"

using namespace std::chrono_literals;
using platform::d2xx::Call;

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

    // With `working`, the device has work of its own to end at a quit and keeps the handler.
    bool working = false;
    std::function<void()> terminationHandler;
    bool stopForTermination(std::function<void()> completion) override {
        if (working) terminationHandler = std::move(completion);
        return working;
    }
};

class TestDelegate : public AppDelegate {
public:
    explicit TestDelegate(FakeBus& bus) : bus_(bus) {}
    int quits = 0;
    int rolls = 0;
    int loggingSetUps = 0;
    std::shared_ptr<FakeUSBDevice> lastCreated;
    // Arrivals make real USB devices, on whatever driver backend is installed.
    bool realDevices = false;

protected:
    std::unique_ptr<USBMonitor> makeMonitor() override {
        return USBMonitor::create(std::make_unique<FakeSource>(bus_));
    }
    std::shared_ptr<TRDevice> makeUSBDevice() override {
        if (realDevices) return TRUSBDevice::init();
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

// The quit waits for the device's own work to end, and at most as long as for a transfer.
TEST_F(AppDelegateTest, QuitWaitsForTheDeviceToEndItsWorkButNotForEver) {
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the work ends" : "the work hangs");
        TestDelegate& app = launched();
        auto device = std::make_shared<FakeUSBDevice>();
        device->working = true;
        app.setDevice(device);

        app.terminate();
        EXPECT_TRUE(app.terminationPending());
        ASSERT_TRUE(device->terminationHandler);
        runtime.runMainFor(300ms);
        EXPECT_EQ(app.quits, 0);
        if (ends) platform::mainQueue().async(device->terminationHandler);
        runtime.runMainFor(1ms);
        EXPECT_EQ(app.quits, ends ? 1 : 0);
        runtime.runMainFor(3s);
        EXPECT_EQ(app.quits, 1);
        delegate.reset();
    }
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

// ----- Quitting while the device works: the emulated dosimeter in virtual time -----

// The device's own work ends in order at a quit, and the application quits as soon as it has:
// within a second, with no thread or task of the device left, the device idle, and no alert on
// the way out.
class QuitWhileTheDeviceWorks : public AppDelegateTest {
protected:
    void SetUp() override {
        Presenter::setCurrent(&presenter);
        emulator = platform::d2xx::EmulatedDosimeter::fromFile(
            trtest::samplePath("fw7.09-two-calibration-sets.dat"));
        ASSERT_TRUE(emulator);
        backend = std::make_unique<trtest::HookedBackend>(*emulator);
        // In virtual time a loop that nobody ends would flood the window with readings; paced
        // by wall time it brings a few hundred a second.
        backend->after = [this](Call call, std::uint8_t byte) {
            if (call == Call::GetQueueStatus) std::this_thread::sleep_for(100us);
            if (!holdAt || !holdAt(call, byte) || held.exchange(true)) return;
            resume.get_future().wait();
        };
        platform::d2xx::setBackend(backend.get());
        launched().realDevices = true;
    }
    void TearDown() override {
        release();
        // An online mode that the quit left running would run for ever.
        if (device && emulator->onlineMode()) device->stopOnlineMode([] {});
        if (device) runtime.runMainUntil([&] { return device->usbThreadFinished(); });
        runtime.waitForBackgroundIdle();
        device.reset();
        delegate.reset();
        runtime.shutdown();
        platform::d2xx::setBackend(nullptr);
        Presenter::setCurrent(nullptr);
    }

    // The dosimeter arrives; the delegate makes a USB device for it, whose thread starts.
    void plugIn() {
        bus.plugIn();
        device = std::dynamic_pointer_cast<TRUSBDevice>(delegate->device().get());
        ASSERT_TRUE(device);
    }
    // Plugged in, connected and idle, the clock question declined.
    void connectIdle() {
        presenter.setNextAnswer(1);
        plugIn();
        ASSERT_TRUE(runtime.runMainUntil([&] {
            return device->usbThreadFinished() && device->info().get() && !device->busy().get();
        }));
    }
    // The driver call that `at` picks first waits there until the quit has been asked for.
    void holdTheDialogueAt(std::function<bool(Call, std::uint8_t)> at) { holdAt = std::move(at); }
    void runUntilHeld() {
        ASSERT_TRUE(runtime.runMainUntil([&] { return held.load(); }));
    }
    void release() {
        if (!released.exchange(true)) resume.set_value();
    }

    // Asks to quit and runs until the application has quit and the device's work has ended;
    // answers the time that took.
    platform::Duration quit() {
        const auto start = runtime.now();
        alertsBefore = presenter.requests().size();
        delegate->terminate();
        release();
        EXPECT_TRUE(runtime.runMainUntil(
            [&] {
                return delegate->quits == 1 && device->usbThreadFinished() &&
                       runtime.backgroundIdle();
            },
            std::chrono::seconds(3)));
        return runtime.now() - start;
    }
    void expectLeftIdle() {
        EXPECT_FALSE(emulator->pcMode());
        EXPECT_FALSE(emulator->onlineMode());
        ASSERT_FALSE(emulator->commands().empty());
        EXPECT_EQ(emulator->commands().back(), "X");
        EXPECT_FALSE(device->failed().get());
        EXPECT_EQ(presenter.requests().size(), alertsBefore);
    }

    RecordingPresenter presenter;
    std::unique_ptr<platform::d2xx::EmulatedDosimeter> emulator;
    std::unique_ptr<trtest::HookedBackend> backend;
    std::function<bool(Call, std::uint8_t)> holdAt;
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::promise<void> resume;
    std::shared_ptr<TRUSBDevice> device;
    std::size_t alertsBefore = 0;
};

TEST_F(QuitWhileTheDeviceWorks, TheConnectionPhaseEndsWhereItIs) {
    // Right after the start: the phase has just opened the driver.
    holdTheDialogueAt([](Call call, std::uint8_t) { return call == Call::Open; });
    plugIn();
    runUntilHeld();

    EXPECT_LT(quit(), 1s);
    // Nothing of the dialogue but the quit's own "X"; no failure and no device info.
    EXPECT_EQ(emulator->commands(), std::vector<std::string>{"X"});
    EXPECT_FALSE(device->info().get());
    expectLeftIdle();
}

TEST_F(QuitWhileTheDeviceWorks, TheOnlineModeEndsAsItsStopEndsIt) {
    ASSERT_NO_FATAL_FAILURE(connectIdle());
    QCoreApplication::processEvents();  // the controls follow the device through Qt's queue
    auto* view = delegate->window()->findChild<LiveValueView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->startRateButton()->isEnabled());
    view->startRateButton()->click();
    ASSERT_TRUE(runtime.runMainUntil([&] { return device->onlineValue().get().has_value(); }));
    ASSERT_EQ(emulator->onlineMode(), 'R');

    EXPECT_LT(quit(), 1s);
    EXPECT_FALSE(device->onlineValue().get());
    EXPECT_FALSE(static_cast<TRUSBDeviceLink&>(*device).cancelOnline());
    expectLeftIdle();
}

TEST_F(QuitWhileTheDeviceWorks, AClockSettingEndsWithoutAResult) {
    presenter.setNextAnswer(0);  // the clock question: set the clock
    // Half of the clock text has gone out, one byte every half second.
    holdTheDialogueAt([written = std::make_shared<int>(0)](Call call, std::uint8_t byte) {
        if (call == Call::Write && (byte == 't' || *written > 0)) ++*written;
        return *written == 7;
    });
    const auto clockBefore = emulator->deviceClock();
    plugIn();
    runUntilHeld();

    EXPECT_LT(quit(), 1s);
    // The clock text was cut short by the quit's "X"; the clock stays as it was, and neither
    // the success alert nor an error comes up.
    const auto commands = emulator->commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2].substr(0, 1), "t");
    EXPECT_EQ(emulator->deviceClock(), clockBefore);
    EXPECT_FALSE(device->busy().get());
    expectLeftIdle();
}

TEST_F(QuitWhileTheDeviceWorks, ACancelThatDoesNotEndIsCutShortWhenTheApplicationQuits) {
    ASSERT_NO_FATAL_FAILURE(connectIdle());
    // From "b" on the device sends without end, and ESC does not stop it.
    emulator->updateFaults([](platform::d2xx::EmulatorFaults& f) {
        f.noiseAtHostBaud = 460800;
        f.noiseFromCommand = 'b';
    });
    device->getProtocol([](std::shared_ptr<TRProtocol>, std::optional<Error>) {});
    ASSERT_TRUE(runtime.runMainUntil([&] {
        const auto commands = emulator->commands();
        return !commands.empty() && commands.back() == "b";
    }));
    runtime.runMainFor(1s);
    alertsBefore = presenter.requests().size();

    const auto start = runtime.now();
    delegate->terminate();
    // The transfer is cancelled and the application quits three seconds later, as ever; the
    // cancel sequence, which would send ESC for ten seconds more, ends with it.
    EXPECT_TRUE(runtime.runMainUntil(
        [&] { return delegate->quits == 1 && runtime.backgroundIdle(); }, 5s));
    EXPECT_LT(runtime.now() - start, 4s);
    EXPECT_EQ(emulator->commands().back(), "X");
    EXPECT_FALSE(device->failed().get());
    EXPECT_EQ(presenter.requests().size(), alertsBefore);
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
