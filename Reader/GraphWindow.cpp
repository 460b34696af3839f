#include "GraphWindow.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QScreen>
#include <QTableView>
#include <QWindow>
#include <algorithm>

#include "GraphViewController.h"
#include "Log.h"

GraphWindow::GraphWindow(QWidget* parent) : QMainWindow(parent) {}

GraphWindow::~GraphWindow() = default;

std::shared_ptr<TRProtocol> GraphWindow::displayProtocol() const {
    return graphViewController_ ? graphViewController_->_displayProtocol : nullptr;
}

void GraphWindow::setDisplayProtocol(std::shared_ptr<TRProtocol> protocol) {
    GraphViewController* controller = graphViewController_;
    if (!controller) return;
    controller->_displayProtocol = std::move(protocol);
    controller->loadProtocol();
    QTableView* table = controller->tableView();
    if (!table) return;
    controller->reloadTableData();
    // Selecting all rows reports the change, and the controller's handler draws the new
    // protocol. When the selection stays what it was (all rows of a table of the same length,
    // or no rows of an empty list after a longer one) the table reports nothing; the new
    // protocol is drawn all the same, so the window never shows the old one's labels or bars.
    int reports = 0;
    const auto counter = connect(table->selectionModel(), &QItemSelectionModel::selectionChanged,
                                 this, [&reports] { ++reports; });
    table->selectAll();
    disconnect(counter);
    if (reports == 0) controller->tableViewSelectionDidChange();
}

void GraphWindow::windowDidLoad() {
    designedSize_ = size();
    graphViewController_ = qobject_cast<GraphViewController*>(contentViewController_.data());
    TR_LOG_AS(::trlog::Level::Debug, ::trlog::ContextDefault, "windowDidLoad()", "did Load");
}

void GraphWindow::reload() {
    if (graphViewController_) graphViewController_->updateChartView();
}

void GraphWindow::showWindow() {
    const bool first = !shown_;
    if (first) fitToScreen();
    show();
    raise();
    activateWindow();
    shown_ = true;
    if (!first) return;
    keepFrameOnScreen();
    framePending_ = true;
}

bool GraphWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Move && framePending_) {
        framePending_ = false;
        keepFrameOnScreen();
    }
    return handled;
}

QRect GraphWindow::availableGeometry() const {
    const QScreen* where = screen();
    return where ? where->availableGeometry() : QRect();
}

void GraphWindow::fitToScreen() {
    // Not framed yet: the window manager frames the program's windows alike.
    QMargins frame;
    for (const QWidget* other : QApplication::topLevelWidgets())
        if (other->isVisible() && other->windowHandle() &&
            !other->windowHandle()->frameMargins().isNull())
            frame = other->windowHandle()->frameMargins();
    if (windowHandle() && !windowHandle()->frameMargins().isNull())
        frame = windowHandle()->frameMargins();
    const QRect available = availableGeometry();
    if (available.isEmpty() || !designedSize_.isValid()) return;
    resize(designedSize_.boundedTo(available.size().shrunkBy(frame)));
}

void GraphWindow::keepFrameOnScreen() {
    const QRect available = availableGeometry();
    const QRect outer = frameGeometry(), inner = geometry();
    if (available.isEmpty() || available.contains(outer)) return;
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                         outer.right() - inner.right(), outer.bottom() - inner.bottom());
    resize(size().boundedTo(available.size().shrunkBy(frame)));
    QRect placed = frameGeometry();
    placed.moveRight(std::min(placed.right(), available.right()));
    placed.moveBottom(std::min(placed.bottom(), available.bottom()));
    placed.moveLeft(std::max(placed.left(), available.left()));
    placed.moveTop(std::max(placed.top(), available.top()));
    if (placed.topLeft() != frameGeometry().topLeft()) move(placed.topLeft());
}
