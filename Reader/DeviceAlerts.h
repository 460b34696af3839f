#pragma once

#include <QObject>
#include <functional>

#include "Observable.h"

class CommandHost;
class ReaderCommands;

// What the application does without a command: asks to set a drifting device clock, shows the
// failure of the current device, and has the graph redrawn when its colours or thresholds change.
// Part of the application delegate, which tells it of every replacement of the current device
// (currentDeviceChanged); the three observations are registered once and never removed.
class DeviceAlerts : public QObject {
    Q_OBJECT
public:
    enum class Context { DeviceInfo, DeviceFailed, GraphColors };

    DeviceAlerts(CommandHost& host, ReaderCommands& commands, QObject* parent = nullptr);

    // Registers the three observations; the delegate calls it once at launch.
    void registerObservations();
    // The delegate calls this after every replacement of the current device; a replacement
    // counts as a change of the device's info and of its failure.
    void currentDeviceChanged();

    // Set by the graph window's area: redraws the graph window when one exists.
    void setGraphReload(std::function<void()> reload) { graphReload_ = std::move(reload); }

    // The handler of the three observations, told apart by context alone.
    void observeValue(Context context);

    // Seconds the device clock is ahead of the computer's (negative: behind); 0 without a device,
    // information or date.
    double clockOffset() const;
    static constexpr double kClockTolerance = 90.0;

private:
    void askToSetClock(double offset);
    void showFailure();
    // Observable callbacks may come on any thread; the handler runs on this object's thread.
    void deliver(Context context);

    CommandHost& host_;
    ReaderCommands& commands_;
    std::function<void()> graphReload_;
    bool registered_ = false;
    Observation infoObservation_;
    Observation failedObservation_;
};
