#include "GraphViewController.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QDateTime>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ColorManager.h"
#include "GraphDateFormatter.h"
#include "Localization.h"
#include "Log.h"

// The graph's messages name the operation as the window's users know it ("loadProtocol()"),
// not the C++ function the macro would take.
#define GRAPH_LOG(level, function, ...) \
    TR_LOG_AS(level, ::trlog::ContextDefault, function, __VA_ARGS__)

namespace {

// The debug texts of the chart are worth building only when someone reads them.
bool debugAdmitted() {
    return trlog::admits(trlog::Level::Debug);
}

// Chart x values count days from 2001-01-01 00:00:00 UTC.
constexpr double referenceDateSeconds = 978307200.0;
constexpr long maximumSteps = 250;

double secondsSinceReferenceDate(const Date& date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - referenceDateSeconds;
}

}  // namespace

const char* protocolErrorName(ProtocolErrors error) {
    switch (error) {
        case ProtocolErrors::missingProtocol:
            return "missingProtocol";
        case ProtocolErrors::parsingError:
            return "parsingError";
        case ProtocolErrors::emptyProtocol:
            return "emptyProtocol";
    }
    return "";
}

// The table's data source: it formats a cell only when the view asks for it, so a protocol of
// tens of thousands of intervals opens at once.
class GraphEventTableModel : public QAbstractTableModel {
public:
    explicit GraphEventTableModel(GraphViewController* controller)
        : QAbstractTableModel(controller), controller_(controller) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : controller_->numberOfRowsInTableView();
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : 3;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::TextAlignmentRole && index.column() == 2)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        if (role != Qt::DisplayRole) return {};
        if (auto text = controller_->tableViewTextForColumnRow(index.column(), index.row()))
            return *text;
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return QAbstractTableModel::headerData(section, orientation, role);
        static const char* const titles[] = {"graph.column.from", "graph.column.to",
                                             "graph.column.rate"};
        if (section < 0 || section > 2) return {};
        return QString::fromStdString(L(titles[section]));
    }
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    GraphViewController* controller_;
};

GraphViewController::GraphViewController(QObject* parent) : QObject(parent) {}

GraphViewController::~GraphViewController() = default;

// ---- Set-up and loading ----------------------------------------------------------------------

void GraphViewController::setTableView(QTableView* view) {
    tableView_ = view;
    if (!view) return;
    // The table's data source and delegate are this controller.
    if (!model_) model_ = new GraphEventTableModel(this);
    view->setModel(model_);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Fixed row heights and column widths from one sample text: measuring every cell of a long
    // protocol would format all of its rows.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    const int dateWidth =
        view->fontMetrics().horizontalAdvance(shortDateTimeText(Date{}) + QStringLiteral("00"));
    view->horizontalHeader()->setDefaultSectionSize(dateWidth);
    // However narrow the window or the splitter makes it, the table keeps room for both dates
    // and a rate of five integer digits beside its scroll bar, and the rate column takes what
    // the dates leave: it is never clipped. (A stretched last section would keep a width of
    // its own as its least, and reach beyond the table's edge.)
    view->horizontalHeader()->setStretchLastSection(false);
    view->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    const int rateWidth = std::max(
        view->fontMetrics().horizontalAdvance(doseRateText(88888.888) + QStringLiteral("00")),
        view->horizontalHeader()->sectionSizeHint(2));
    const int scrollBarWidth =
        view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    view->setMinimumWidth(std::max(
        view->minimumWidth(), 2 * dateWidth + rateWidth + scrollBarWidth + 2 * view->frameWidth()));
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
}

void GraphViewController::viewDidLoad() {
    GraphBarChartView* chart = barChartView_;
    if (!chart) return;
    chart->setGridBackgroundColor(Qt::white);
    // The chart writes no values above its bars: QCustomPlot's bars have no such labels.
    chart->setLegendEnabled(false);
    // QCustomPlot's x axis is the bottom axis, so its labels stand below the chart.
    chart->setXAxisLabelRotationAngle(45.0);
    chart->setXAxisValueFormatter(QSharedPointer<GraphDateFormatter>::create());
    chart->setXAxisLabelCount(15);
    chart->setLeftAxisValueFormatter(QSharedPointer<GraphNumberAxisTicker>::create());
    chart->setDelegate(this);
    chart->setScaleEnabled(false, false);
    chart->setDragEnabled(false);
}

void GraphViewController::loadProtocol() {
    Error error;
    TRProtocolEventList events;
    if (!_displayProtocol) {
        GRAPH_LOG(trlog::Level::Error, "loadProtocol()", "Missing Protocol");
    } else {
        events = _displayProtocol->protocolEventsError(&error);
    }
    if (!events) {
        // The error goes no further than the log; the previous events stay on show.
        GRAPH_LOG(trlog::Level::Error, "loadProtocol()", "Error Parsing Protocol");
        return;
    }
    setProt(sortedByEndDate(eventPointers(events)));
}

std::vector<std::shared_ptr<const TRProtocolEvent>> GraphViewController::sortedByEndDate(
    std::vector<std::shared_ptr<const TRProtocolEvent>> events) {
    // Stable: events that end at the same moment keep the protocol's order. A clock set back
    // during recording puts later intervals before earlier ones.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a->endDate() < b->endDate(); });
    return events;
}

void GraphViewController::reloadTableData() {
    if (model_) model_->reload();
}

// ---- The shown range -------------------------------------------------------------------------

std::optional<std::pair<long, long>> GraphViewController::selectedRange() const {
    if (!tableView_ || !tableView_->selectionModel()) return std::nullopt;
    long first = std::numeric_limits<long>::max(), last = -1;
    // The ranges, not the selected rows one by one: selecting all of a long protocol is one range.
    for (const QItemSelectionRange& range : tableView_->selectionModel()->selection()) {
        if (!range.isValid()) continue;
        first = std::min<long>(first, range.top());
        last = std::max<long>(last, range.bottom());
    }
    if (last < 0) return std::nullopt;
    return std::pair{first, last};
}

long GraphViewController::firstSelectedRow() const {
    const auto range = selectedRange();
    return range ? range->first : 0;
}

long GraphViewController::lastSelectedRow() const {
    const auto range = selectedRange();
    // Row 0 alone means the whole table, like no selection at all.
    if (!range || range->second == 0) return count() - 1;
    return range->second;
}

// ---- Table -------------------------------------------------------------------------------------

int GraphViewController::numberOfRowsInTableView() const {
    return static_cast<int>(prot_.size());
}

QString GraphViewController::shortDateTimeText(const Date& date) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime);
    if (!local.isValid()) return {};
    return QLocale().toString(local, QLocale::ShortFormat);
}

QString GraphViewController::doseRateText(double rate) {
    return GraphNumberAxisTicker::format(rate);
}

std::optional<QString> GraphViewController::tableViewTextForColumnRow(int column, int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    const TRProtocolEvent& event = *prot_[static_cast<std::size_t>(row)];
    switch (column) {
        case 0:
            return shortDateTimeText(event.startDate());
        case 1:
            return shortDateTimeText(event.endDate());
        case 2:
            return doseRateText(event.doseRate());
        default:
            return std::nullopt;
    }
}

void GraphViewController::tableViewSelectionDidChange() {
    if (!tableView_) return;
    if (const auto range = selectedRange()) {
        // A selection with gaps becomes one run. The table reports that change too, and the
        // handler's nested run draws the same as this one.
        const QItemSelection selection = tableView_->selectionModel()->selection();
        const bool contiguous = selection.size() == 1 && selection.front().top() == range->first &&
                                selection.front().bottom() == range->second;
        if (!contiguous) selectRows(range->first, range->second);
    }
    updateLabels();
    updateButtons();
    updateChartView();
}

void GraphViewController::updateLabels() {
    if (!tableView_) return;
    const long first = firstSelectedRow(), last = lastSelectedRow();
    if (eventsLabel_)
        eventsLabel_->setText(
            QStringLiteral("%1 (%2 - %3)").arg(count()).arg(first + 1).arg(last + 1));
    if (first < 0 || first >= count() || last < 0 || last >= count()) return;
    // The start label shows when the first selected interval began, like the table's first
    // column and the left edge of the chart; the end label when the last one ended.
    if (startDateLabel_)
        startDateLabel_->setText(
            shortDateTimeText(prot_[static_cast<std::size_t>(first)]->startDate()));
    if (endDateLabel_)
        endDateLabel_->setText(shortDateTimeText(prot_[static_cast<std::size_t>(last)]->endDate()));
}

void GraphViewController::updateButtons() {
    if (!tableView_) return;
    const long first = firstSelectedRow(), last = lastSelectedRow(), span = selectionSpan();
    const auto enable = [](QAbstractButton* button, bool on) {
        if (button) button->setEnabled(on);
    };
    enable(goLeftButton_, first > 0);
    enable(goToStartButton_, first > 0);
    enable(goRightButton_, last < count() - 1);
    enable(goToEndButton_, last < count() - 1);
    enable(resetButton_, first > 0 || last < count() - 1);
    enable(descreaseButton_, last < count() - 1);
    enable(increaseButton_, span >= 4);
}

// ---- Actions ---------------------------------------------------------------------------------

void GraphViewController::selectRows(long first, long last) {
    if (!tableView_ || !model_) return;
    const QItemSelection selection(
        model_->index(static_cast<int>(first), 0),
        model_->index(static_cast<int>(last), model_->columnCount() - 1));
    // Selecting what is already selected is no change, and the table reports nothing.
    tableView_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void GraphViewController::scrollRowToVisible(long row) {
    if (tableView_ && model_) tableView_->scrollTo(model_->index(static_cast<int>(row), 0));
}

void GraphViewController::resetSelection() {
    if (tableView_) tableView_->selectAll();
}

// Nothing happens when the new range would end before it starts, as with an empty list.
void GraphViewController::moveRange(long first, long last, long scrollTo) {
    if (last < first) return;
    selectRows(first, last);
    scrollRowToVisible(scrollTo);
}

void GraphViewController::increaseRange() {
    if (!tableView_) return;
    const long first = firstSelectedRow(), last = lastSelectedRow(), span = selectionSpan();
    const long newLast = last - span / 2;
    moveRange(first, newLast, newLast);
}

void GraphViewController::decreaseRange() {
    if (!tableView_) return;
    const long first = firstSelectedRow(), last = lastSelectedRow(), span = selectionSpan();
    const long newLast = std::min(last + span, count() - 1);
    moveRange(first, newLast, newLast);
}

void GraphViewController::didPressGoLeft() {
    if (!tableView_) return;
    const long first = firstSelectedRow(), last = lastSelectedRow(), span = selectionSpan();
    if (first - span < 0)
        moveRange(0, span, 0);
    else
        moveRange(first - span, last - span, first - span);
}

void GraphViewController::didPressGoRight() {
    if (!tableView_) return;
    const long first = firstSelectedRow(), last = lastSelectedRow(), span = selectionSpan();
    if (last + span >= count())
        moveRange(count() - 1 - span, count() - 1, count() - 1);
    else
        moveRange(first + span, last + span, last + span);
}

void GraphViewController::didPressToStart() {
    if (!tableView_) return;
    const long span = selectionSpan();
    moveRange(0, span, 0);
}

void GraphViewController::didPressGoToEnd() {
    if (!tableView_) return;
    const long span = selectionSpan();
    moveRange(count() - 1 - span, count() - 1, count() - 1);
}

// ---- Chart -------------------------------------------------------------------------------------

void GraphViewController::updateChartView() {
    GraphBarChartView* chart = barChartView_;
    if (!chart) return;
    BarChartData data;
    if (const auto error = buildChart(data)) {
        std::fputs(protocolErrorName(*error), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        GRAPH_LOG(trlog::Level::Error, "updateChartView()", "Error Parsing Protocol");
    }
    // Success or not, the chart takes the data: after a failure it holds no data set, no bars.
    chart->setData(std::move(data));
    chart->setNeedsDisplay();
}

std::optional<ProtocolErrors> GraphViewController::buildChart(BarChartData& data) {
    GraphBarChartView* chart = barChartView_;
    // Every event the parser delivers has both dates, so an empty list is the only range
    // without a start or an end.
    if (prot_.empty()) return ProtocolErrors::emptyProtocol;
    const long first = firstSelectedRow(), last = lastSelectedRow();
    if (first < 0 || last >= count() || last < first) return ProtocolErrors::emptyProtocol;

    const double start =
        secondsSinceReferenceDate(prot_[static_cast<std::size_t>(first)]->startDate());
    const double end = secondsSinceReferenceDate(prot_[static_cast<std::size_t>(last)]->endDate());
    chart->setXAxisMinimum(start / 86400.0);
    chart->setXAxisMaximum(end / 86400.0);

    const long n = std::min(last - first + 1, maximumSteps);
    const double interval = end - start;
    if (!(interval >= 1.0)) return ProtocolErrors::emptyProtocol;
    const double step = interval / static_cast<double>(n);

    // One pass over the range: each bucket keeps its size, the sum of its rates in row order and
    // its first event, which is all a bar needs.
    struct Bucket {
        long size = 0;
        double sum = 0.0;
        const TRProtocolEvent* event = nullptr;
        std::size_t row = 0;
    };
    std::vector<Bucket> buckets(static_cast<std::size_t>(n) + 1);
    for (long row = first; row <= last; ++row) {
        const TRProtocolEvent& event = *prot_[static_cast<std::size_t>(row)];
        // Nearest step, a half rounding up. The list is sorted by end date, so the position lies
        // in 0...n; the clamp only guards against a list that breaks that promise.
        const double position =
            std::floor((secondsSinceReferenceDate(event.endDate()) - start) / step + 0.5);
        const auto i = static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(n)));
        Bucket& bucket = buckets[i];
        if (bucket.size++ == 0) {
            bucket.event = &event;
            bucket.row = static_cast<std::size_t>(row);
        }
        bucket.sum += static_cast<double>(event.doseRate());
    }

    BarChartDataSet dataSet;
    dataSet.colors.clear();
    dataSet.label = QStringLiteral("Hello");
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const Bucket& bucket = buckets[i];
        if (bucket.size == 0) continue;
        BarChartDataEntry entry;
        if (bucket.size == 1) {
            // A bar of its own stands at the middle of its interval and carries its event.
            entry.x = (secondsSinceReferenceDate(bucket.event->startDate()) +
                       secondsSinceReferenceDate(bucket.event->endDate())) *
                      0.5 / 86400.0;
            entry.y = static_cast<double>(bucket.event->doseRate());
            entry.data = prot_[bucket.row];
        } else {
            // A shared bar stands half a step beyond the instant its positions round to; a rate
            // that is not a number makes the mean not a number.
            entry.x = (static_cast<double>(i) * step + start + 0.5 * step) / 86400.0;
            entry.y = bucket.sum / static_cast<double>(bucket.size);
        }
        dataSet.appendColor(ColorManager::barColorForValue(entry.y));
        dataSet.appendEntry(std::move(entry));
    }
    dataSet.drawValuesEnabled = false;
    data.dataSets.push_back(std::move(dataSet));
    data.barWidth = chart->xAxisRange() * 0.8 / static_cast<double>(n);
    if (debugAdmitted())
        GRAPH_LOG(trlog::Level::Debug, "updateChartView()", "%s",
                  data.dataSets.front().description().toUtf8().constData());
    return std::nullopt;
}

// ---- Chart delegate ----------------------------------------------------------------------------

QString GraphViewController::shortestNumberText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return QString::fromStdString(text);
}

void GraphViewController::writeAxisDebugMessage(const char* function, const char* prefix,
                                                GraphBarChartView* chartView) {
    if (!chartView || !debugAdmitted()) return;
    const double scale = chartView->scaleX();
    const double from = chartView->valueForTouchPoint({chartView->contentLeft(), 0.0}).x();
    const double to = chartView->valueForTouchPoint({chartView->contentRight(), 0.0}).x();
    const QString text =
        QStringLiteral("%1%2 reaches from %3 to %4 range %5")
            .arg(QString::fromUtf8(prefix), shortestNumberText(scale), shortestNumberText(from),
                 shortestNumberText(to), shortestNumberText(to - from));
    GRAPH_LOG(trlog::Level::Debug, function, "%s", text.toUtf8().constData());
}

void GraphViewController::chartValueSelected(GraphBarChartView*, const BarChartDataEntry&, int) {}

void GraphViewController::chartViewDidEndPanning(GraphBarChartView* chartView) {
    writeAxisDebugMessage("chartViewDidEndPanning(_:)", "Ended panning X Axis to ", chartView);
}

void GraphViewController::chartValueNothingSelected(GraphBarChartView*) {}

void GraphViewController::chartScaled(GraphBarChartView* chartView, double, double) {
    writeAxisDebugMessage("chartScaled(_:scaleX:scaleY:)", "Scaled X Axis to ", chartView);
}

void GraphViewController::chartTranslated(GraphBarChartView* chartView, double, double) {
    writeAxisDebugMessage("chartTranslated(_:dX:dY:)", "Moved X Axis to ", chartView);
}

void GraphViewController::chartViewDidEndAnimate(GraphBarChartView*) {}
