#pragma once

#include <chrono>
#include <memory>

#include "CurrentObservation.h"
#include "ReaderCommands.h"
#include "TRAppDelegate.h"

class CommandBar;
class DeviceAlerts;
class GraphWindow;
class QAction;
class OptionWindow;

// The reader's application delegate: the main window, the observers of device and preference
// state, and the termination rule that lets a cancelled transfer wind down.
//
// Sections: initialisation, launch, observers, termination.
class AppDelegate : public TRAppDelegate, public CommandHost {
    Q_OBJECT
public:
    // Waiting time between cancelling a transfer and quitting; also the longest the device may
    // take to end its other work at a quit.
    static constexpr std::chrono::seconds kTerminateDelay{3};

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The main window; every sheet, alert and error of the application is shown on it.
    OptionWindow* window() const { return window_.get(); }

    // ----- Launch -----
    void applicationDidFinishLaunching() override;

    // ----- Commands -----

    // The user commands with their actions (File menu and command bar) and error presentation.
    ReaderCommands& commands() const { return *commands_; }
    // The clock question, the failure alert and the graph reload.
    DeviceAlerts& alerts() const { return *alerts_; }
    CommandBar& commandBar() const { return *commandBar_; }
    // CommandHost
    const Observable<std::shared_ptr<TRDevice>>& currentDevice() const override { return device(); }
    void setCurrentDevice(std::shared_ptr<TRDevice> device) override {
        setDevice(std::move(device));
    }
    QWidget* mainWindow() const override;

    // ----- Termination -----
    TerminateReply applicationShouldTerminate() override;

    // ----- Graph window (graph command) -----
    // The graph command's action, shown as a button in the command area.
    QAction* graphAction() const { return graphAction_; }
    // Made by the first graph command and kept for the rest of the run; null before.
    GraphWindow* graphWindow() const { return graphWindow_.get(); }

private:
    // ----- Commands -----
    // The File menu's items and the command bar in the window's command area.
    void installCommands();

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
    // After the window: they go first, and the window's buttons with their actions.
    std::unique_ptr<ReaderCommands> commands_;
    std::unique_ptr<DeviceAlerts> alerts_;
    CommandBar* commandBar_ = nullptr;  // owned by the window
    std::unique_ptr<DeviceFollower> deviceInfoObservation_;
    std::unique_ptr<DeviceFollower> deviceFailedObservation_;

    // ----- Graph window (graph command) -----
    // The graph button, the commands' graph handler and the alerts' graph reload.
    void installGraphCommand();
    // Makes the graph window once, hands it the protocol and shows it.
    void showGraph(std::shared_ptr<TRProtocol> protocol);
    QAction* graphAction_ = nullptr;
    std::unique_ptr<GraphWindow> graphWindow_;
};
