#pragma once

#include <QObject>
#include <functional>
#include <memory>

class CommandHost;
class TRDevice;
class ReaderCommands;

// What the application does without a command: asks to set a drifting device clock, shows the
// failure of the current device, and has the graph redrawn when its colours or thresholds change.
// The handler of the application delegate's three observations ("device.info", "device.failed"
// and the bar settings), which the delegate registers at launch and never removes.
class DeviceAlerts : public QObject {
    Q_OBJECT
public:
    enum class Context { DeviceInfo, DeviceFailed, GraphColors };

    DeviceAlerts(CommandHost& host, ReaderCommands& commands, QObject* parent = nullptr);

    // Set by the graph window's area: redraws the graph window when one exists.
    void setGraphReload(std::function<void()> reload) { graphReload_ = std::move(reload); }

    // The handler of the three observations, told apart by context alone. The delegate calls
    // it on the GUI thread.
    void observeValue(Context context);

    // Seconds the device clock is ahead of the computer's (negative: behind); 0 without a device,
    // information or date.
    double clockOffset() const;
    static constexpr double kClockTolerance = 90.0;

private:
    std::shared_ptr<TRDevice> current() const;
    void askToSetClock(double offset);
    void showFailure();

    CommandHost& host_;
    ReaderCommands& commands_;
    std::function<void()> graphReload_;
};
