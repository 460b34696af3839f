#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>

#include "GraphViewController.h"
#include "TRProtocol.h"

// The window controller of the graph window: hands each protocol to the graph's view
// controller and has it redrawn when the bar colours or rate thresholds change. It draws
// nothing itself. Closing the window only hides it; the application keeps the one controller.
// Main thread only.
class GraphWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit GraphWindow(QWidget* parent = nullptr);
    ~GraphWindow() override;

    GraphViewController* graphViewController() const { return graphViewController_; }
    void setGraphViewController(GraphViewController* controller) {
        graphViewController_ = controller;
    }
    // The controller of the window's content, as the scene sets it.
    QObject* contentViewController() const { return contentViewController_; }
    void setContentViewController(QObject* controller) { contentViewController_ = controller; }

    // The protocol on show; none without a view controller.
    std::shared_ptr<TRProtocol> displayProtocol() const;
    // Loads the protocol's events into the graph and selects them all, which draws them.
    void setDisplayProtocol(std::shared_ptr<TRProtocol> protocol);
    void windowDidLoad();
    // Redraws the chart of the current selection with the current colours and thresholds.
    void reload();
    // Shows the window in front, on every call. The first time, it opens at its designed size
    // or the room the screen has for it, whichever is smaller.
    void showWindow();
    // The size the scene gives the window.
    QSize designedSize() const { return designedSize_; }

protected:
    bool event(QEvent* event) override;

private:
    QRect availableGeometry() const;
    // Before the first showing: the designed size, or the room the screen's available area has
    // for the window within the frame that the program's other windows have.
    void fitToScreen();
    // Once the window manager has placed and framed the window: a frame that reaches beyond the
    // available area is made smaller and moved inside.
    void keepFrameOnScreen();

    QPointer<GraphViewController> graphViewController_;
    QPointer<QObject> contentViewController_;
    QSize designedSize_;
    bool shown_ = false;
    // The window manager frames the window after it is shown; its first move tells the frame.
    bool framePending_ = false;
};
