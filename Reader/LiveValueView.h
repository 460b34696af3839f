#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "CurrentObservation.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
class TRAppDelegate;
class TRDevice;
namespace Ui {
class LiveValueView;
}

// The live value of the main window: the delegate's live text in the colour manager's font
// colour over the view that takes its background colour, and the control that starts the
// dose-rate or the dose mode of a connected, idle USB device and stops it again.
class LiveValueView : public QWidget {
    Q_OBJECT
public:
    explicit LiveValueView(TRAppDelegate& delegate, QWidget* parent = nullptr);
    ~LiveValueView() override;

    // Makes the view and puts it into the main window's live area.
    static LiveValueView* install(QVBoxLayout* liveArea, TRAppDelegate& delegate);

    QLabel* valueLabel() const;
    QWidget* backgroundView() const;
    QPushButton* startRateButton() const;
    QPushButton* startDoseButton() const;
    QPushButton* stopButton() const;

    // The mode is stored in "OnlineMode" first, so that the text and the colours agree with
    // what the device is about to send.
    void startRateMode();
    void startDoseMode();
    void stopOnlineMode();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startOnlineMode(int mode);
    // The largest size up to the interface file's that shows the whole text in the label.
    void fitValueFont();
    void showValue();
    void showFontColor();
    void updateControls();
    bool deviceIdle(const std::shared_ptr<TRDevice>& device) const;

    TRAppDelegate& delegate_;
    std::unique_ptr<Ui::LiveValueView> ui_;
    std::unique_ptr<DeviceFollower> deviceState_;
    // The device whose online mode this control started, while it runs.
    std::weak_ptr<TRDevice> running_;
    // The device whose stop this control asked for, until the stop is done.
    std::weak_ptr<TRDevice> stopping_;
    int largestPointSize_ = 0;
};
