#include "GraphWindow.h"

#include <QItemSelectionModel>
#include <QTableView>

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
    graphViewController_ = qobject_cast<GraphViewController*>(contentViewController_.data());
    if (::trlog::admits(::trlog::Level::Debug))
        ::trlog::log(::trlog::Level::Debug, ::trlog::ContextDefault, __FILE__, "windowDidLoad()",
                     __LINE__, "did Load");
}

void GraphWindow::reload() {
    if (graphViewController_) graphViewController_->updateChartView();
}

void GraphWindow::showWindow() {
    show();
    raise();
    activateWindow();
}
