#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogSetup.h"
#include "Observable.h"
#include "USBMonitor.h"

class TRDevice;
// Live value display (i13-live)
class ColorManager;
class LiveValueProperties;
class RealtimePreferencesWindow;
class ValueTransformer;

// The root object of the running program, the part that any reader built on this base shares:
// it registers the user defaults, starts crash reporting and logging, creates the USB monitor,
// keeps the one current device and answers the termination request. AppDelegate adds the
// reader's window, commands and observers.
//
// Everything here runs on the GUI thread. Sections: initialisation, launch, the current device,
// USB arrival and removal, followed preferences, termination, seams for tests.
class TRAppDelegate : public QObject {
    Q_OBJECT
public:
    enum class TerminateReply { TerminateNow, TerminateLater, TerminateCancel };

    // Registers the defaults and starts following "OnlineMode" and "displayUnit". Needs the
    // QApplication (its palette gives the window background colour of the colour defaults).
    explicit TRAppDelegate(QObject* parent = nullptr);
    ~TRAppDelegate() override;

    // ----- Launch -----

    // Runs once the event loop has started: crash reporting, logging, the start line, the
    // USB monitor. Subclasses call the base first.
    virtual void applicationDidFinishLaunching();
    // The outputs of the logging facade and the capture; runs once, before the first message of
    // the program. Virtual so that tests keep the user's log folder untouched.
    virtual void setupLogging();
    // The application log and the device-traffic log; null before setupLogging.
    const std::shared_ptr<trlog::FileOutput>& fileLogger() const { return loggers_.fileLogger; }
    const std::shared_ptr<trlog::FileOutput>& deviceFileLogger() const {
        return loggers_.deviceFileLogger;
    }

    // The crash reporter's application secret (a 36-character UUID text), none without one.
    const std::optional<std::string>& crashReportingSecret() const { return crashReportingSecret_; }
    void setCrashReportingSecret(std::optional<std::string> secret);
    // The dump file the emulated dosimeter serves instead of a dosimeter on USB; none: the real
    // converter. Takes effect at launch, before the USB monitor is created.
    void setEmulatedDumpPath(std::optional<std::string> path) {
        emulatedDumpPath_ = std::move(path);
    }
    // Handed to the preferences window when it is created.
    bool onlyShowBarColors() const { return onlyShowBarColors_; }
    void setOnlyShowBarColors(bool value) { onlyShowBarColors_ = value; }

    // ----- The current device -----

    // A USB device, a file device, or none. Replaced on the GUI thread only; observers of
    // "device.<key>" follow it with followDevice (CurrentObservation.h).
    const Observable<std::shared_ptr<TRDevice>>& device() const { return device_; }
    void setDevice(std::shared_ptr<TRDevice> device);

    // ----- USB arrival and removal (the monitor's delegate) -----

    // None when the monitor could not be set up: no arrival or removal is ever reported then.
    USBMonitor* monitor() const { return monitor_.get(); }
    void monitorFoundNewDevice(USBMonitor* monitor);
    void monitorRemovedDevice(USBMonitor* monitor);

    // ----- Followed preferences -----

    // "OnlineMode": 1 shows a dose rate, 2 a dose.
    const Observable<int>& onlineMode() const { return onlineMode_; }
    // "displayUnit": "Sv" or "rem" once the preferences store one, none before.
    const Observable<std::optional<QString>>& preferredDisplayUnit() const {
        return preferredDisplayUnit_;
    }

    // ----- Live value display and preferences (derived properties; i13-live) -----

    // "Sv" or "rem": the preferred unit, else the current device's; none otherwise.
    std::optional<QString> displayUnit() const;
    // A new transformer for "OnlineMode" and the display unit, or none.
    std::shared_ptr<ValueTransformer> displayValueTransformer() const;
    // The current device's live value as text, or none.
    std::optional<QString> onlineValueString() const;
    // The three properties' change signals and their dependencies ("device.onlineUnit", ...).
    LiveValueProperties& liveValue() const { return *liveValue_; }
    // The colour manager of the live display; its mode follows "OnlineMode" and, from launch
    // on, its value the current device's online value.
    ColorManager& colorManager() const { return *colorManager_; }
    // The preferences window: made on the first call, kept, and shown on every call.
    void showPreferences();
    RealtimePreferencesWindow* prefWindowController() const { return prefWindowController_.get(); }

    // ----- Termination -----

    // A termination request (the Quit action, the last window closed): asks
    // applicationShouldTerminate and quits now, later or not at all.
    void terminate();
    // The base terminates at once; AppDelegate waits for a cancelled transfer.
    virtual TerminateReply applicationShouldTerminate();
    // The answer to a TerminateLater: quits when true.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool terminationPending() const { return terminationPending_; }
    // Last words, when the event loop is about to end; stops the capture.
    virtual void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

protected:
    // ----- Seams: tests put fakes here -----

    // The USB monitor; null when watching cannot be set up.
    virtual std::unique_ptr<USBMonitor> makeMonitor();
    // A new USB device; its creation starts the device thread.
    virtual std::shared_ptr<TRDevice> makeUSBDevice();
    // Starts a new device-traffic log file.
    virtual void rollDeviceLog();
    // Ends the event loop.
    virtual void quitApplication();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class MonitorDelegate;

    void registerDefaults();
    void followPreferences();
    void startCrashReporting();
    void selectDevicePlatform();
    void createMonitor();
    void terminateIfNoWindowLeft();

    trlog::Loggers loggers_;
    std::optional<std::string> crashReportingSecret_;
    std::optional<std::string> emulatedDumpPath_;
    bool onlyShowBarColors_ = false;

    Observable<std::shared_ptr<TRDevice>> device_;
    Observable<int> onlineMode_{1};
    Observable<std::optional<QString>> preferredDisplayUnit_;

    // The monitor holds its delegate weakly: this adapter, which forwards to us while we live.
    std::shared_ptr<MonitorDelegate> monitorDelegate_;
    std::unique_ptr<USBMonitor> monitor_;

    bool launched_ = false;
    bool terminationPending_ = false;
    bool willTerminateDone_ = false;

    // ----- Live value display and preferences (i13-live; Common/TRAppDelegateLive.cpp) -----
    // Last, so that they go first: their observations watch the members above.
    void setUpLiveValue();
    void bindColorManagerValue();
    std::shared_ptr<LiveValueProperties> liveValue_;
    std::shared_ptr<ColorManager> colorManager_;
    std::shared_ptr<RealtimePreferencesWindow> prefWindowController_;
    std::vector<Observation> liveObservations_;
    std::shared_ptr<void> colorManagerValueBinding_;
};
