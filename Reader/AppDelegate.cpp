#include "AppDelegate.h"

#include <QPointer>

#include "Dispatch.h"
#include "Log.h"
#include "OptionWindow.h"
#include "Progress.h"
#include "TRDevice.h"
#include "UserDefaults.h"

#ifndef TR_CRASH_REPORTING_SECRET
#define TR_CRASH_REPORTING_SECRET ""
#endif

// ----- Initialisation -----

AppDelegate::AppDelegate(QObject* parent) : TRAppDelegate(parent) {
    setCrashReportingSecret(std::string(TR_CRASH_REPORTING_SECRET));
    setOnlyShowBarColors(true);
    window_ = std::make_unique<OptionWindow>(*this);
}

AppDelegate::~AppDelegate() {
    // The observers go before the device and the window they report to.
    deviceInfoObservation_.reset();
    deviceFailedObservation_.reset();
}

// ----- Launch -----

void AppDelegate::applicationDidFinishLaunching() {
    TRAppDelegate::applicationDidFinishLaunching();
    observeDevice();
    observeBarSettings();
}

// ----- Observers -----

void AppDelegate::observeDevice() {
    deviceInfoObservation_ = followDevice(
        device(), [this] { deviceInfoChanged(); }, &TRDevice::info);
    deviceFailedObservation_ = followDevice(
        device(), [this] { deviceFailedChanged(); }, &TRDevice::failed);
}

void AppDelegate::observeBarSettings() {
    UserDefaults& store = UserDefaults::standard();
    for (const QString& key :
         {defaults::NormalBarColor, defaults::WarningBarColor, defaults::DangerBarColor,
          defaults::WarningRateValue, defaults::DangerRateValue})
        store.observe(key, this, [this] { barSettingsChanged(); });
}

void AppDelegate::deviceInfoChanged() {
    // The device clock question comes with the commands.
}

void AppDelegate::deviceFailedChanged() {
    // The device-failure alert comes with the commands.
}

void AppDelegate::barSettingsChanged() {
    // The graph window's reload comes with the graph window.
}

// ----- Termination -----

// A transfer in progress is cancelled and given a few seconds to leave the device in order;
// the application quits then whatever the transfer has reached.
TRAppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    TRLogInfo("Application should Terminate");
    std::shared_ptr<TRDevice> current = device().get();
    std::shared_ptr<Progress> progress = current ? current->progress().get() : nullptr;
    if (progress && progress->cancellable.get()) {
        progress->cancel();
        QPointer<AppDelegate> self(this);
        platform::mainQueue().after(kTerminateDelay, [self] {
            if (self) self->replyToApplicationShouldTerminate(true);
        });
        return TerminateReply::TerminateLater;
    }
    return TerminateReply::TerminateNow;
}
