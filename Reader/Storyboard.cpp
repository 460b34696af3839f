/*
 * Builds the application's scenes by identifier, and only the "Graph" identifier of the storyboard
 * named "Storyboard" yields one. makeGraphScene creates the window from its Designer form and
 * hands each view to the controller. It then wires the buttons to controller methods. Only after
 * that does it run the controller's and then the window's load hooks, so everything is connected
 * before the window is returned.
 */
#include "Storyboard.h"

#include <QPushButton>

#include "GraphViewController.h"
#include "GraphWindow.h"
#include "Localization.h"
#include "ui_Graph.h"

QObject* Storyboard::instantiateControllerWithIdentifier(const QString& identifier) const {
    // Any other storyboard name or identifier answers null.
    if (name_ == QStringLiteral("Storyboard") && identifier == QStringLiteral("Graph"))
        return makeGraphScene(new GraphViewController);
    return nullptr;
}

GraphWindow* Storyboard::makeGraphScene(GraphViewController* controller) {
    auto* window = new GraphWindow;
    // The form struct is a local: the widgets it points to belong to the window, so it may go out
    // of scope once setup is done.
    Ui::GraphWindow ui;
    ui.setupUi(window);
    window->setWindowTitle(QString::fromStdString(L("graph.window.title")));
    // With the window as its Qt parent, the controller is deleted together with the window.
    controller->setParent(window);
    // The chart takes most of the width; the table keeps room for its three columns.
    ui.splitter->setSizes({730, 450});

    // The outlets, by the names the scene gives its views.
    controller->setView(ui.graphView);
    controller->setBarChartView(ui.barChartView);
    controller->setTableView(ui.tableView);
    controller->setEventsLabel(ui.eventsLabel);
    controller->setResetButton(ui.resetButton);
    controller->setIncreaseButton(ui.increaseButton);
    controller->setDescreaseButton(ui.descreaseButton);
    controller->setGoRightButton(ui.goRightButton);
    controller->setGoLeftButton(ui.goLeftButton);
    controller->setGoToStartButton(ui.goToStartButton);
    controller->setGoToEndButton(ui.goToEndButton);
    controller->setStartDateLabel(ui.startDateLabel);
    controller->setEndDateLabel(ui.endDateLabel);

    // The actions. The zoom-out button's outlet is descreaseButton, its action decreaseRange.
    const auto action = [controller](QPushButton* button, auto method) {
        // The controller is the connection's context object, so Qt drops the connection when the
        // controller is destroyed.
        QObject::connect(button, &QPushButton::clicked, controller,
                         [controller, method] { method(controller); });
    };
    action(ui.resetButton, [](GraphViewController* c) { c->resetSelection(); });
    action(ui.increaseButton, [](GraphViewController* c) { c->increaseRange(); });
    action(ui.descreaseButton, [](GraphViewController* c) { c->decreaseRange(); });
    action(ui.goLeftButton, [](GraphViewController* c) { c->didPressGoLeft(); });
    action(ui.goRightButton, [](GraphViewController* c) { c->didPressGoRight(); });
    action(ui.goToStartButton, [](GraphViewController* c) { c->didPressToStart(); });
    action(ui.goToEndButton, [](GraphViewController* c) { c->didPressGoToEnd(); });

    // The content controller is set first, then the controller's viewDidLoad runs, and the
    // window's windowDidLoad comes last, all after the outlets and actions are in place.
    window->setContentViewController(controller);
    controller->viewDidLoad();
    window->windowDidLoad();
    return window;
}
