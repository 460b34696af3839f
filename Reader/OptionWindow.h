#pragma once

#include <QMainWindow>
#include <memory>

#include "CurrentObservation.h"

class QHBoxLayout;
class QVBoxLayout;
class TRAppDelegate;

namespace Ui {
class MainWindow;
}

// The main window (resources/ui/MainWindow.ui): the current device's state, the progress of its
// operation and its failure text. The live value display and the command bar put their own
// widgets into the two empty areas, liveArea and commandArea.
class OptionWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit OptionWindow(TRAppDelegate& delegate, QWidget* parent = nullptr);
    ~OptionWindow() override;

    Ui::MainWindow& ui() { return *ui_; }
    // Where the live value display goes (vertical).
    QVBoxLayout* liveArea() const;
    // Where the command buttons go (horizontal).
    QHBoxLayout* commandArea() const;

private:
    void showDevice();
    void showProgress();
    void reportShownTexts() const;

    TRAppDelegate& delegate_;
    std::unique_ptr<Ui::MainWindow> ui_;
    std::unique_ptr<DeviceFollower> deviceState_;
    std::unique_ptr<DeviceFollower> progress_;
    std::unique_ptr<DeviceFollower> progressFields_;
};
