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

    // ----- Option key (Alt) -----

    // The views tagged 478 show only while the option key is held, those tagged 479 only while
    // it is not; a `tag` property of the interface files marks them.
    void optionKeyChanged(bool down);
    bool optionKeyDown() const { return optionKeyDown_; }
    static constexpr int kOptionShownTag = 478;
    static constexpr int kOptionHiddenTag = 479;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether the focused widget takes Alt for its own mnemonics (a text field).
    bool focusTakesAlt() const;

    void showDevice();
    void showProgress();
    void reportShownTexts() const;

    TRAppDelegate& delegate_;
    std::unique_ptr<Ui::MainWindow> ui_;
    std::unique_ptr<DeviceFollower> deviceState_;
    std::unique_ptr<DeviceFollower> progress_;
    std::unique_ptr<DeviceFollower> progressFields_;
    bool optionKeyDown_ = false;
};
