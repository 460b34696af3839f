#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "GraphBarChartView.h"
#include "TRProtocol.h"
#include "TRProtocolEvent.h"

class QAbstractButton;
class QLabel;
class QTableView;
class QWidget;
class GraphEventTableModel;

// The graph's errors. None leaves the view controller: the operation that raises one catches it.
enum class ProtocolErrors { missingProtocol, parsingError, emptyProtocol };
const char* protocolErrorName(ProtocolErrors error);

// The controller of the graph window's content: the bar chart of the protocol's dose rates over
// time, the table of its intervals, three labels and seven buttons. The rows selected in the
// table are the shown range; the controller keeps no copy of the selection and reads it from
// the table at every use. Main thread only.
class GraphViewController : public QObject, public GraphChartViewDelegate {
    Q_OBJECT
public:
    explicit GraphViewController(QObject* parent = nullptr);
    ~GraphViewController() override;

    // The protocol shown; the window controller writes it and then calls loadProtocol().
    std::shared_ptr<TRProtocol> _displayProtocol;
    // The protocol's events in ascending order of end date: the table's rows.
    const std::vector<std::shared_ptr<const TRProtocolEvent>>& prot() const { return prot_; }

    // The shown range, from the table's selection; no selection and row 0 alone both mean the
    // whole table.
    long firstSelectedRow() const;
    long lastSelectedRow() const;
    long selectionSpan() const { return lastSelectedRow() - firstSelectedRow(); }

    // Outlets, connected by the "Graph" scene.
    QWidget* view() const { return view_; }
    void setView(QWidget* view) { view_ = view; }
    GraphBarChartView* barChartView() const { return barChartView_; }
    void setBarChartView(GraphBarChartView* view) { barChartView_ = view; }
    QTableView* tableView() const { return tableView_; }
    void setTableView(QTableView* view);
    QLabel* eventsLabel() const { return eventsLabel_; }
    void setEventsLabel(QLabel* label) { eventsLabel_ = label; }
    QAbstractButton* resetButton() const { return resetButton_; }
    void setResetButton(QAbstractButton* button) { resetButton_ = button; }
    QAbstractButton* increaseButton() const { return increaseButton_; }
    void setIncreaseButton(QAbstractButton* button) { increaseButton_ = button; }
    // The zoom-out button; its outlet keeps the scene's name.
    QAbstractButton* descreaseButton() const { return descreaseButton_; }
    void setDescreaseButton(QAbstractButton* button) { descreaseButton_ = button; }
    QAbstractButton* goRightButton() const { return goRightButton_; }
    void setGoRightButton(QAbstractButton* button) { goRightButton_ = button; }
    QAbstractButton* goLeftButton() const { return goLeftButton_; }
    void setGoLeftButton(QAbstractButton* button) { goLeftButton_ = button; }
    QAbstractButton* goToStartButton() const { return goToStartButton_; }
    void setGoToStartButton(QAbstractButton* button) { goToStartButton_ = button; }
    QAbstractButton* goToEndButton() const { return goToEndButton_; }
    void setGoToEndButton(QAbstractButton* button) { goToEndButton_ = button; }
    QLabel* startDateLabel() const { return startDateLabel_; }
    void setStartDateLabel(QLabel* label) { startDateLabel_ = label; }
    QLabel* endDateLabel() const { return endDateLabel_; }
    void setEndDateLabel(QLabel* label) { endDateLabel_ = label; }

    // The seven actions; each selects a new range and leaves the refreshing to the table's
    // report of the change.
    void resetSelection();
    void increaseRange();
    void decreaseRange();
    void didPressGoLeft();
    void didPressGoRight();
    void didPressToStart();
    void didPressGoToEnd();

    virtual void loadProtocol();
    virtual void updateChartView();
    virtual void updateLabels();
    virtual void updateButtons();

    // Chart delegate.
    void chartValueSelected(GraphBarChartView* chartView, const BarChartDataEntry& entry,
                            int dataSetIndex) override;
    void chartViewDidEndPanning(GraphBarChartView* chartView) override;
    void chartValueNothingSelected(GraphBarChartView* chartView) override;
    void chartScaled(GraphBarChartView* chartView, double scaleX, double scaleY) override;
    void chartTranslated(GraphBarChartView* chartView, double dX, double dY) override;
    void chartViewDidEndAnimate(GraphBarChartView* chartView) override;

    // Once the scene has connected the outlets: configures the chart.
    void viewDidLoad();

    // The table's data source and delegate.
    int numberOfRowsInTableView() const;
    // The text of a cell; none for a row outside the list or a column other than the three.
    std::optional<QString> tableViewTextForColumnRow(int column, int row) const;
    // The selection-change handler: makes the selection contiguous, then refreshes the labels,
    // the buttons and the chart, in that order.
    void tableViewSelectionDidChange();
    // Has the table show the current event list (the window controller's "reload data").
    void reloadTableData();

    // In ascending order of end date; events that end together keep their order.
    static std::vector<std::shared_ptr<const TRProtocolEvent>> sortedByEndDate(
        std::vector<std::shared_ptr<const TRProtocolEvent>> events);

    // Texts shared by the table and the labels.
    static QString shortDateTimeText(const Date& date);
    static QString doseRateText(double rate);
    // The shortest text that reads back as the same double; whole numbers keep ".0".
    static QString shortestNumberText(double value);

protected:
    void setProt(std::vector<std::shared_ptr<const TRProtocolEvent>> events) {
        prot_ = std::move(events);
    }

private:
    long count() const { return static_cast<long>(prot_.size()); }
    // The smallest and largest selected rows, if any row is selected.
    std::optional<std::pair<long, long>> selectedRange() const;
    void selectRows(long first, long last);
    void scrollRowToVisible(long row);
    void moveRange(long first, long last, long scrollTo);
    std::optional<ProtocolErrors> buildChart(BarChartData& data);
    void writeAxisDebugMessage(const char* function, const char* prefix,
                               GraphBarChartView* chartView);

    std::vector<std::shared_ptr<const TRProtocolEvent>> prot_;
    QPointer<QWidget> view_;
    QPointer<GraphBarChartView> barChartView_;
    QPointer<QTableView> tableView_;
    QPointer<QLabel> eventsLabel_;
    QPointer<QAbstractButton> resetButton_;
    QPointer<QAbstractButton> increaseButton_;
    QPointer<QAbstractButton> descreaseButton_;
    QPointer<QAbstractButton> goRightButton_;
    QPointer<QAbstractButton> goLeftButton_;
    QPointer<QAbstractButton> goToStartButton_;
    QPointer<QAbstractButton> goToEndButton_;
    QPointer<QLabel> startDateLabel_;
    QPointer<QLabel> endDateLabel_;
    GraphEventTableModel* model_ = nullptr;
};
