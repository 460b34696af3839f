#pragma once

#include <chrono>
#include <memory>

#include "CurrentObservation.h"
#include "TRAppDelegate.h"

class OptionWindow;

// The reader's application delegate: the main window, the observers of device and preference
// state, and the termination rule that lets a cancelled transfer wind down.
//
// Sections: initialisation, launch, observers, termination.
class AppDelegate : public TRAppDelegate {
    Q_OBJECT
public:
    // Waiting time between cancelling a transfer and quitting.
    static constexpr std::chrono::seconds kTerminateDelay{3};

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The main window; every sheet, alert and error of the application is shown on it.
    OptionWindow* window() const { return window_.get(); }

    // ----- Launch -----
    void applicationDidFinishLaunching() override;

    // ----- Termination -----
    TerminateReply applicationShouldTerminate() override;

private:
    // ----- Observers (registered at launch, never removed) -----
    void observeDevice();
    void observeBarSettings();
    // "device.info": the device clock question.
    void deviceInfoChanged();
    // "device.failed": the device-failure alert.
    void deviceFailedChanged();
    // Bar colours and rate thresholds: the graph window's reload.
    void barSettingsChanged();

    std::unique_ptr<OptionWindow> window_;
    std::unique_ptr<DeviceFollower> deviceInfoObservation_;
    std::unique_ptr<DeviceFollower> deviceFailedObservation_;
};
