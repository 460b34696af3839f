#include "TRAppDelegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMetaObject>
#include <QPalette>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "CrashReporter.h"
#include "EmulationSelector.h"
#include "Log.h"
#include "LogCapture.h"
#include "QtMessageCapture.h"
#include "SystemInformation.h"
#include "TRDevice.h"
#include "TRUSBDevice.h"
#include "UserDefaults.h"

// ----- The monitor's delegate -----

// The monitor holds its delegate weakly; this adapter is what it holds, and the delegate owns
// both, the monitor first to go.
class TRAppDelegate::MonitorDelegate final : public USBMonitorDegelate {
public:
    explicit MonitorDelegate(TRAppDelegate& owner) : owner_(owner) {}
    void monitorFoundNewDevice(USBMonitor* monitor) override {
        owner_.monitorFoundNewDevice(monitor);
    }
    void monitorRemovedDevice(USBMonitor* monitor) override {
        owner_.monitorRemovedDevice(monitor);
    }

private:
    TRAppDelegate& owner_;
};

// ----- Initialisation -----

TRAppDelegate::TRAppDelegate(QObject* parent)
    : QObject(parent), monitorDelegate_(std::make_shared<MonitorDelegate>(*this)) {
    registerDefaults();
    followPreferences();
    setUpLiveValue();
    // Closing the last window is a termination request like the Quit action, so Qt must not
    // end the loop on its own.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    qApp->installEventFilter(this);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
}

TRAppDelegate::~TRAppDelegate() {
    qApp->removeEventFilter(this);
    // No report may reach a delegate that is half gone.
    monitor_.reset();
    device_.setQuietly(nullptr);
}

void TRAppDelegate::registerDefaults() {
    UserDefaults::standard().registerDefaults(
        defaults::readerDefaults(QApplication::palette().color(QPalette::Window)));
}

// Both follow the stored values whoever changes them, as bindings to the defaults would.
void TRAppDelegate::followPreferences() {
    UserDefaults& store = UserDefaults::standard();
    onlineMode_.setQuietly(store.integerForKey(defaults::OnlineMode));
    preferredDisplayUnit_.setQuietly(store.stringForKey(defaults::displayUnit));
    store.observe(defaults::OnlineMode, this, [this] {
        onlineMode_.set(UserDefaults::standard().integerForKey(defaults::OnlineMode));
    });
    store.observe(defaults::displayUnit, this, [this] {
        preferredDisplayUnit_.set(UserDefaults::standard().stringForKey(defaults::displayUnit));
    });
}

void TRAppDelegate::setCrashReportingSecret(std::optional<std::string> secret) {
    if (secret && secret->empty()) secret.reset();
    crashReportingSecret_ = std::move(secret);
}

// ----- Launch -----

void TRAppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    startCrashReporting();
    setupLogging();
    TRLogInfo("Application started Version: %s on Linux: %s",
              SystemInformation::appVersion().c_str(), SystemInformation::osVersion().c_str());
    selectDevicePlatform();
    createMonitor();
    // The live display's colours follow "device.onlineValue" from here on.
    bindColorManagerValue();
}

// After the logging set-up, so that a dump that cannot be read is logged; before the monitor
// and any device, which take the driver and the bus chosen here.
void TRAppDelegate::selectDevicePlatform() {
    if (emulatedDumpPath_) platform::selectEmulation(emulatedDumpPath_);
}

void TRAppDelegate::startCrashReporting() {
    if (!crashReportingSecret_) return;
    platform::crash::start(*crashReportingSecret_, trlog::defaultLogFolder().string(),
                           SystemInformation::appVersion());
}

void TRAppDelegate::setupLogging() {
    trlog::LoggingOptions options;
    options.applicationId = SystemInformation::bundleIdentifier();
    loggers_ = trlog::setupLogging(options);
    installQtMessageCapture();
}

void TRAppDelegate::createMonitor() {
    TRLogInfo("Initializing USB Monitor");
    // Devices already plugged in are handled inside the creation, before anyone listens.
    monitor_ = makeMonitor();
    if (monitor_) monitor_->setDelegate(monitorDelegate_);
}

std::unique_ptr<USBMonitor> TRAppDelegate::makeMonitor() {
    return USBMonitor::create();
}

// ----- The current device -----

void TRAppDelegate::setDevice(std::shared_ptr<TRDevice> device) {
    device_.set(std::move(device));
}

std::shared_ptr<TRDevice> TRAppDelegate::makeUSBDevice() {
    return TRUSBDevice::init();
}

// ----- USB arrival and removal -----

// Any current device gives way, a file device as well as an earlier USB device.
void TRAppDelegate::monitorFoundNewDevice(USBMonitor* /*monitor*/) {
    TRLogInfo("USB Device Found");
    setDevice(makeUSBDevice());
}

// Only a USB device goes with a removal; a file device stays current and nothing is rolled.
void TRAppDelegate::monitorRemovedDevice(USBMonitor* /*monitor*/) {
    TRLogInfo("USB Device Removed");
    std::shared_ptr<TRDevice> current = device_.get();
    if (!current || !current->usbConnected().get()) return;
    setDevice(nullptr);
    rollDeviceLog();
}

void TRAppDelegate::rollDeviceLog() {
    if (loggers_.deviceFileLogger) loggers_.deviceFileLogger->rollLogFile();
}

// ----- Termination -----

void TRAppDelegate::terminate() {
    // A request while an earlier one waits for its delayed reply adds nothing.
    if (terminationPending_) return;
    switch (applicationShouldTerminate()) {
        case TerminateReply::TerminateNow:
            quitApplication();
            break;
        case TerminateReply::TerminateLater:
            terminationPending_ = true;
            break;
        case TerminateReply::TerminateCancel:
            break;
    }
}

TRAppDelegate::TerminateReply TRAppDelegate::applicationShouldTerminate() {
    return TerminateReply::TerminateNow;
}

void TRAppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
    terminationPending_ = false;
    if (shouldTerminate) quitApplication();
}

void TRAppDelegate::applicationWillTerminate() {
    if (willTerminateDone_) return;
    willTerminateDone_ = true;
    TRLogInfo("Application will Terminate");
    trlog::stopCapture();
}

void TRAppDelegate::quitApplication() {
    // Queued, so that a request made before the loop runs still ends it.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// Closing a window is a termination request once no window of the application is left.
bool TRAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow() &&
        applicationShouldTerminateAfterLastWindowClosed()) {
        // Decided after the window has handled its close and is hidden.
        QMetaObject::invokeMethod(this, &TRAppDelegate::terminateIfNoWindowLeft,
                                  Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void TRAppDelegate::terminateIfNoWindowLeft() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        Qt::WindowType type = widget->windowType();
        if (widget->isVisible() && (type == Qt::Window || type == Qt::Dialog)) return;
    }
    terminate();
}
