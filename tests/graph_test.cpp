// The graph window: loading, bucketing into bars, the range navigation and the window controller,
// driven through the "Graph" scene with event lists stated as tables.
#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "ColorManager.h"
#include "GraphDateFormatter.h"
#include "GraphViewController.h"
#include "GraphWindow.h"
#include "Log.h"
#include "Storyboard.h"
#include "TRProtocol.h"
#include "TestDefaults.h"
#include "TestFiles.h"

namespace {

using Events = std::vector<std::shared_ptr<const TRProtocolEvent>>;
using namespace std::chrono;

// 2001-01-01 00:00:00 UTC plus 8000 days: chart x values are days since the former.
const Date referenceDate = Date(seconds(978307200));
// Every test event is placed relative to this, so its chart x value is 8000 plus a fraction of a
// day.
const Date base = referenceDate + days(8000);

std::shared_ptr<const TRProtocolEvent> event(long startSeconds, std::uint32_t duration,
                                             float rate) {
    // The fixed arguments are the same for every event, so events differ only by start, duration
    // and rate.
    return std::make_shared<TRProtocolEvent>(base + seconds(startSeconds), 0, rate, duration,
                                             std::nullopt, TRProtocolEvent::Flags{});
}

// `count` back-to-back intervals of `duration` seconds with the rates 0, 1, 2, ...
Events equalIntervals(int count, std::uint32_t duration = 60) {
    Events events;
    for (int k = 0; k < count; ++k)
        events.push_back(event(long{k} * duration, duration, static_cast<float>(k)));
    return events;
}

// Fractional days since referenceDate, the unit of the chart axis. For example, base gives 8000.0,
// and base plus 60 s gives 8000 + 60/86400.
double days(const Date& date) {
    return duration<double>(date - referenceDate).count() / 86400.0;
}

// A view controller whose load hands over a prepared event list in place of parsing a dump.
class ListController : public GraphViewController {
public:
    // The list handed to setProt when useProtocol is false; show() fills it before the window asks
    // for a load.
    Events events;
    // Set by the loading tests so the real dump parsing runs instead of the prepared list.
    bool useProtocol = false;
    void loadProtocol() override {
        if (useProtocol)
            GraphViewController::loadProtocol();
        else
            setProt(events);
    }
};

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed US English locale keeps dates, numbers and labels the same on every machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The fixture keeps only a plain pointer to the controller given to the scene; the window
        // itself is owned through the unique_ptr.
        controller = new ListController;
        window.reset(Storyboard::makeGraphScene(controller));
        // A fixed size fixes how many table rows fit on screen, which the scrolling checks depend
        // on.
        window->resize(1180, 680);
        window->show();
    }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    // The list must be stored before setDisplayProtocol, since that call is what makes the
    // controller load and redraw. The null protocol only matters when useProtocol is true.
    void show(Events events) {
        controller->events = std::move(events);
        window->setDisplayProtocol(nullptr);
    }
    QTableView* table() const { return controller->tableView(); }
    // Columns 0 to 2 cover the whole row, which selectedRows needs. ClearAndSelect replaces the
    // old selection in one change.
    void selectRows(std::vector<int> rows) {
        QItemSelection selection;
        for (int row : rows)
            selection.select(table()->model()->index(row, 0), table()->model()->index(row, 2));
        table()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    // The table's own selection: first and last selected row, -1 when none.
    std::pair<int, int> tableSelection() const {
        auto rows = table()->selectionModel()->selectedRows();
        if (rows.isEmpty()) return {-1, -1};
        int first = rows.front().row(), last = first;
        for (const auto& index : rows) {
            first = std::min(first, index.row());
            last = std::max(last, index.row());
        }
        // A gap between first and last would make the count of selected rows smaller than the
        // span.
        EXPECT_EQ(rows.size(), last - first + 1) << "selection is not contiguous";
        return {first, last};
    }
    // One character per button, '1' when enabled, in the order of the navigation table's buttons
    // column.
    std::string buttons() const {
        std::string state;
        for (QAbstractButton* button : {controller->resetButton(), controller->increaseButton(),
                                        controller->descreaseButton(), controller->goLeftButton(),
                                        controller->goRightButton(), controller->goToStartButton(),
                                        controller->goToEndButton()})
            state += button->isEnabled() ? '1' : '0';
        return state;
    }
    const BarChartDataSet* dataSet() const {
        const auto& data = controller->barChartView()->data();
        // Null when the chart holds no data set, as after an empty or unusable list.
        return data.dataSets.empty() ? nullptr : &data.dataSets.front();
    }
    bool fullyVisible(int row) const {
        const QRect rect = table()->visualRect(table()->model()->index(row, 0));
        // Counts a row only when its whole first cell lies inside the viewport. A half-shown row
        // is not visible, which lets the scroll checks find the edge.
        return rect.isValid() && table()->viewport()->rect().contains(rect);
    }

    // Declared before window, so it is destroyed after the window.
    TestDefaults store;
    ListController* controller = nullptr;
    std::unique_ptr<GraphWindow> window;
};

// ---- Bucketing ---------------------------------------------------------------------------------

TEST_F(GraphTest, OneSelectedRowIsOneBarAtItsMidpointWithFourFifthsOfItsDuration) {
    // The rate of each interval equals its row index, so the bar of row 3 must be 3 high.
    show(equalIntervals(10));
    selectRows({3});
    const auto* set = dataSet();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->entries.size(), 1u);
    const auto& bar = set->entries[0];
    const auto& row3 = controller->prot()[3];
    EXPECT_DOUBLE_EQ(bar.x, (days(row3->startDate()) + days(row3->endDate())) / 2);
    EXPECT_EQ(bar.y, 3.0);
    ASSERT_TRUE(bar.data.has_value());
    EXPECT_EQ(std::any_cast<std::shared_ptr<const TRProtocolEvent>>(bar.data), row3);
    // Four fifths of the 60 s interval, in days: 0.8 × 60 / 86400, about 0.000556.
    EXPECT_NEAR(controller->barChartView()->data().barWidth, 0.8 * 60 / 86400.0, 1e-12);
    // With one row, the axis reaches exactly from that row's start to its end.
    EXPECT_DOUBLE_EQ(controller->barChartView()->xAxisMinimum(), days(row3->startDate()));
    EXPECT_DOUBLE_EQ(controller->barChartView()->xAxisMaximum(), days(row3->endDate()));
    // The data set keeps the label Hello, draws no value texts, and has one colour per bar.
    EXPECT_EQ(set->label, "Hello");
    EXPECT_FALSE(set->drawValuesEnabled);
    EXPECT_EQ(set->colors.size(), set->entries.size());
}

TEST_F(GraphTest, EqualIntervalsUpTo250RowsEachMakeTheirOwnBar) {
    struct Case {
        int count;
        std::vector<int> selected;  // empty: all rows as the window selects them
        int bars;
    };
    // Selecting row 0 alone still gives all 10 bars, unlike row 3 in the test above. Selecting
    // rows 5 and 24 gives 20 bars, the run from row 5 to row 24.
    const Case cases[] = {{10, {0}, 10}, {10, {}, 10}, {250, {}, 250}, {40, {5, 24}, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        show(equalIntervals(c.count));
        if (!c.selected.empty()) selectRows(c.selected);
        const auto* set = dataSet();
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->entries.size(), static_cast<std::size_t>(c.bars));
        // Bars begin at the first selected row, so entry k belongs to row first + k.
        const long first = controller->firstSelectedRow();
        for (int k = 0; k < c.bars; ++k) {
            const auto& e = controller->prot()[static_cast<std::size_t>(first + k)];
            EXPECT_DOUBLE_EQ(set->entries[k].x, (days(e->startDate()) + days(e->endDate())) / 2);
            EXPECT_EQ(set->entries[k].y, e->doseRate());
            EXPECT_TRUE(set->entries[k].data.has_value());
        }
        EXPECT_NEAR(controller->barChartView()->data().barWidth, 0.8 * 60 / 86400.0, 1e-12);
    }
}

TEST_F(GraphTest, MoreThan250RowsShareBucketsAndDrawTheirMeans) {
    // 1000 intervals of 60 s over 250 steps of 240 s: interval k ends at position (k + 1) / 4,
    // rounded half up. Bucket 0 holds k = 0 alone; bucket i holds k = 4i - 3 ... 4i (mean
    // 4i - 1.5); bucket 250 holds k = 997 ... 999 and stands half a step beyond the axis.
    show(equalIntervals(1000));
    const auto* set = dataSet();
    ASSERT_NE(set, nullptr);
    // 251 entries: buckets 0 through 250, one more than the 250 steps.
    ASSERT_EQ(set->entries.size(), 251u);
    const double start = days(base), step = 240.0 / 86400.0;
    // Bucket 0 holds a single event and keeps it as data, while the merged buckets below carry
    // none.
    EXPECT_TRUE(set->entries[0].data.has_value());
    EXPECT_EQ(set->entries[0].y, 0.0);
    for (int i : {1, 2, 125, 249}) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(set->entries[i].y, 4 * i - 1.5);
        // A bucket stands at the middle of its step; for i = 1 that is start plus 1.5 × 240 s, in
        // days.
        EXPECT_NEAR(set->entries[i].x, start + (i + 0.5) * step, 1e-9);
        EXPECT_FALSE(set->entries[i].data.has_value());
    }
    // Bucket 250 averages the rates 997, 998 and 999.
    EXPECT_DOUBLE_EQ(set->entries[250].y, 998.0);
    EXPECT_NEAR(set->entries[250].x, controller->barChartView()->xAxisMaximum() + 0.5 * step, 1e-9);
    EXPECT_GT(set->entries[250].x, controller->barChartView()->xAxisMaximum());
    // Merged bars take four fifths of the 240 s step, not of the 60 s interval.
    EXPECT_NEAR(controller->barChartView()->data().barWidth, 0.8 * step, 1e-12);
}

TEST_F(GraphTest, ARateThatIsNotANumberMakesItsMeanNotANumber) {
    auto events = equalIntervals(1000);
    events[5] = event(5 * 60, 60, NAN);  // bucket 2 with k = 5 ... 8
    show(events);
    const auto* set = dataSet();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->entries.size(), 251u);
    EXPECT_TRUE(std::isnan(set->entries[2].y));
    // The neighbours stay finite: bucket 1 averages 1 to 4, giving 2.5, and bucket 3 averages 9 to
    // 12, giving 10.5.
    EXPECT_DOUBLE_EQ(set->entries[1].y, 2.5);
    EXPECT_DOUBLE_EQ(set->entries[3].y, 10.5);
    // The NaN bar gets the colour that barColorForValue gives for NaN.
    EXPECT_EQ(set->colors[2], ColorManager::barColorForValue(NAN));
}

TEST_F(GraphTest, ARangeUnderOneSecondOrAnEmptyListDrawsNoBars) {
    struct Case {
        const char* name;
        Events events;
    };
    // A single event of zero length spans less than one second.
    const Case cases[] = {{"zero duration", {event(0, 0, 1.0f)}}, {"empty list", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good list is drawn first, so the bad one must take the chart away rather than find it
        // already empty.
        show(equalIntervals(5));
        ASSERT_NE(dataSet(), nullptr);
        trlog::ScopedCapture log;
        testing::internal::CaptureStdout();
        show(c.events);
        // The bad list prints exactly one emptyProtocol line to standard output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "emptyProtocol\n");
        EXPECT_EQ(dataSet(), nullptr);
        int errors = 0;
        for (const auto& m : log.messages())
            if (m.text == "Error Parsing Protocol") {
                ++errors;
                EXPECT_STREQ(m.function, "updateChartView()");
            }
        // It also logs exactly one parsing error, and it comes from updateChartView().
        EXPECT_EQ(errors, 1);
    }
}

// ---- Navigation --------------------------------------------------------------------------------

enum Action { None, Reset, ZoomIn, ZoomOut, Left, Right, ToStart, ToEnd };

TEST_F(GraphTest, NavigationSelectsScrollsAndRefreshes) {
    struct Case {
        int count;
        std::vector<int> selected;  // {} after clearing: no selection
        Action action;
        int first, last;      // the table's selection afterwards (-1: none)
        const char* label;    // events label
        const char* buttons;  // reset, zoom in, zoom out, left, right, to start, to end
        int scrollsTo;        // -1: no scrolling
    };
    // Zoom in cuts the span s = last - first to s - s/2: 9 becomes 5, 5 becomes 3, 4 becomes 2.
    // Zoom out doubles the span, clamped at the end, so 60 to 90 becomes 60 to 99. With no
    // selection, all 50 rows count, so zoom in selects 0 to 25. A lone row 0 counts as the whole
    // list.
    const Case cases[] = {
        {100, {2, 7}, None, 2, 7, "100 (3 - 8)", "1111111", -1},
        {50, {}, None, -1, -1, "50 (1 - 50)", "0100000", -1},
        {50, {}, ZoomIn, 0, 25, "50 (1 - 26)", "1110101", 25},
        {100, {0}, None, 0, 0, "100 (1 - 100)", "0100000", -1},
        {100, {10, 19}, ZoomIn, 10, 15, "100 (11 - 16)", "1111111", 15},
        {100, {10, 15}, ZoomIn, 10, 13, "100 (11 - 14)", "1011111", 13},
        {100, {10, 14}, ZoomIn, 10, 12, "100 (11 - 13)", "1011111", 12},
        {100, {10, 14}, ZoomOut, 10, 18, "100 (11 - 19)", "1111111", 18},
        {100, {60, 90}, ZoomOut, 60, 99, "100 (61 - 100)", "1101010", 99},
        {100, {2, 6}, Left, 0, 4, "100 (1 - 5)", "1110101", 0},
        {100, {10, 14}, Left, 6, 10, "100 (7 - 11)", "1111111", 6},
        {100, {10, 14}, Right, 14, 18, "100 (15 - 19)", "1111111", 18},
        {100, {93, 97}, Right, 95, 99, "100 (96 - 100)", "1101010", 99},
        {100, {10, 14}, ToEnd, 95, 99, "100 (96 - 100)", "1101010", 99},
        {100, {10, 14}, ToStart, 0, 4, "100 (1 - 5)", "1110101", 0},
        {100, {10, 14}, Reset, 0, 99, "100 (1 - 100)", "0100000", -1},
        {100, {50}, Left, 50, 50, "100 (51 - 51)", "1011111", 50},
        {100, {50}, Right, 50, 50, "100 (51 - 51)", "1011111", 50},
        {100, {50}, ZoomOut, 50, 50, "100 (51 - 51)", "1011111", 50},
        {100, {50}, ToStart, 0, 0, "100 (1 - 100)", "0100000", 0},
        {100, {50}, ToEnd, 99, 99, "100 (100 - 100)", "1001010", 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " rows, action " << c.action << " from "
                                        << (c.selected.empty() ? -1 : c.selected.front()));
        show(equalIntervals(c.count));
        if (c.selected.empty())
            table()->selectionModel()->clearSelection();
        else
            selectRows(c.selected.size() == 2 ? std::vector<int>{c.selected[0], c.selected[1]}
                                              : c.selected);
        // For actions the whole run replaces the two end rows. In the None case only rows 2 and 7
        // are selected, yet the expected selection is the run 2 to 7.
        if (c.selected.size() == 2 && c.action != None) {
            // Two given rows stand for the run between them.
            std::vector<int> run;
            for (int r = c.selected[0]; r <= c.selected[1]; ++r) run.push_back(r);
            selectRows(run);
        }
        // Scroll away from the row the action should bring into view.
        const bool fromTop = c.scrollsTo >= c.count / 2;
        if (fromTop)
            table()->scrollToTop();
        else
            table()->scrollToBottom();
        const int scrollBefore = table()->verticalScrollBar()->value();
        switch (c.action) {
            case None:
                break;
            case Reset:
                controller->resetButton()->click();
                break;
            case ZoomIn:
                controller->increaseButton()->click();
                break;
            case ZoomOut:
                controller->descreaseButton()->click();
                break;
            case Left:
                controller->goLeftButton()->click();
                break;
            case Right:
                controller->goRightButton()->click();
                break;
            case ToStart:
                controller->goToStartButton()->click();
                break;
            case ToEnd:
                controller->goToEndButton()->click();
                break;
        }
        EXPECT_EQ(tableSelection(), std::make_pair(c.first, c.last));
        EXPECT_EQ(controller->eventsLabel()->text().toStdString(), c.label);
        EXPECT_EQ(buttons(), c.buttons);
        if (c.scrollsTo < 0) {
            // Without a target row, the action must leave the scroll position where it was.
            EXPECT_EQ(table()->verticalScrollBar()->value(), scrollBefore);
        } else {
            EXPECT_TRUE(fullyVisible(c.scrollsTo));
            // The row was scrolled to, not merely somewhere on screen: it is at the edge.
            if (fromTop && c.scrollsTo + 1 < c.count) {
                EXPECT_FALSE(fullyVisible(c.scrollsTo + 1));
            }
            if (!fromTop && c.scrollsTo > 0) {
                EXPECT_FALSE(fullyVisible(c.scrollsTo - 1));
            }
        }
        // The chart shows the same range as the labels.
        const auto first = controller->firstSelectedRow(), last = controller->lastSelectedRow();
        EXPECT_DOUBLE_EQ(controller->barChartView()->xAxisMinimum(),
                         days(controller->prot()[first]->startDate()));
        EXPECT_DOUBLE_EQ(controller->barChartView()->xAxisMaximum(),
                         days(controller->prot()[last]->endDate()));
        EXPECT_EQ(controller->startDateLabel()->text(),
                  GraphViewController::shortDateTimeText(controller->prot()[first]->startDate()));
        EXPECT_EQ(controller->endDateLabel()->text(),
                  GraphViewController::shortDateTimeText(controller->prot()[last]->endDate()));
    }
}

TEST_F(GraphTest, AnEmptyListDisablesEveryButtonAndNoActionChangesAnything) {
    show(equalIntervals(10));
    const QString startText = controller->startDateLabel()->text();
    show({});
    // The empty list reads 0 (1 - 0), and the start date label keeps its earlier text.
    EXPECT_EQ(controller->eventsLabel()->text(), "0 (1 - 0)");
    EXPECT_EQ(controller->startDateLabel()->text(), startText);
    EXPECT_EQ(buttons(), "0000000");
    GraphViewController* vc = controller;
    // Every button is disabled, so the actions are called directly; each must leave the empty
    // state as it is.
    const std::function<void()> actions[] = {
        [vc] { vc->resetSelection(); },  [vc] { vc->increaseRange(); },
        [vc] { vc->decreaseRange(); },   [vc] { vc->didPressGoLeft(); },
        [vc] { vc->didPressGoRight(); }, [vc] { vc->didPressToStart(); },
        [vc] { vc->didPressGoToEnd(); }};
    for (const auto& action : actions) {
        action();
        EXPECT_EQ(tableSelection(), std::make_pair(-1, -1));
        EXPECT_EQ(controller->eventsLabel()->text(), "0 (1 - 0)");
    }
}

TEST_F(GraphTest, SelectingWhatIsSelectedReportsNothing) {
    show(equalIntervals(100));
    selectRows({10, 11, 12, 13, 14});
    trlog::ScopedCapture log;
    int reports = 0;
    QObject::connect(table()->selectionModel(), &QItemSelectionModel::selectionChanged,
                     [&reports] { ++reports; });
    // Repeating the current selection is expected to emit no selectionChanged.
    selectRows({10, 11, 12, 13, 14});
    controller->increaseRange();   // 10 ... 12
    controller->didPressGoLeft();  // 8 ... 10
    // One report each for the zoom and the move, none for the repeated selection.
    EXPECT_EQ(reports, 2);
}

TEST_F(GraphTest, TableCellsFormatOnDemand) {
    show({event(0, 60, 0.12345f), event(60, 60, 12.0f), event(120, 60, NAN)});
    struct Case {
        int column, row;
        std::optional<QString> text;
    };
    // Column 2 is the rate, with at most three decimals and no trailing zeros. Columns 0 and 1 are
    // the start and end dates. Column 3, row 3 and row -1 lie outside the three columns and three
    // rows, and give no text.
    const Case cases[] = {
        {2, 0, "0.123"},
        {2, 1, "12"},
        {2, 2, "NaN"},
        {3, 0, std::nullopt},
        {0, 3, std::nullopt},
        {0, -1, std::nullopt},
        {0, 1, GraphViewController::shortDateTimeText(base + seconds(60))},
        {1, 1, GraphViewController::shortDateTimeText(base + seconds(120))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(controller->tableViewTextForColumnRow(c.column, c.row), c.text)
            << c.column << "," << c.row;
    // doseRateText reads the default locale at each call: German gives a decimal comma and no
    // group separator for 1234.5.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(GraphViewController::doseRateText(0.12345), "0,123");
    EXPECT_EQ(GraphViewController::doseRateText(1234.5), "1234,5");
}

// ---- Loading -----------------------------------------------------------------------------------

TEST_F(GraphTest, LoadingSortsByEndDateAndKeepsTheEventsOfTheLastGoodLoad) {
    // This test loads a real sample dump instead of the prepared list.
    controller->useProtocol = true;
    auto sample =
        TRProtocol::initWithDeviceDump(trtest::readFile(trtest::samplePath("fw7.03-hw-statc.dat")));
    ASSERT_TRUE(sample);
    window->setDisplayProtocol(sample);
    const auto loaded = controller->prot();
    ASSERT_FALSE(loaded.empty());
    EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
        return a->endDate() < b->endDate();
    }));
    // A fresh load selects every row.
    EXPECT_EQ(tableSelection(), std::make_pair(0, static_cast<int>(loaded.size()) - 1));

    trlog::ScopedCapture log;
    // A null protocol makes the load fail. The events of the earlier load stay, while the window's
    // protocol becomes null.
    window->setDisplayProtocol(nullptr);
    std::vector<std::string> errors;
    for (const auto& m : log.messages())
        if (m.level == trlog::Level::Error) {
            errors.push_back(m.text);
            EXPECT_STREQ(m.function, "loadProtocol()");
        }
    // Both errors come from loadProtocol(), in this order.
    EXPECT_EQ(errors, (std::vector<std::string>{"Missing Protocol", "Error Parsing Protocol"}));
    EXPECT_EQ(controller->prot(), loaded);
    EXPECT_EQ(window->displayProtocol(), nullptr);
}

TEST_F(GraphTest, EventsSortByEndDateAndThoseEndingTogetherKeepTheirOrder) {
    // Start, duration: the clock was set back after the second interval.
    const Events events = {event(600, 60, 0), event(660, 60, 1), event(0, 60, 2),
                           event(60, 600, 3), event(600, 60, 4), event(120, 60, 5)};
    const Events sorted = GraphViewController::sortedByEndDate(events);
    std::vector<float> order;
    for (const auto& e : sorted) order.push_back(e->doseRate());
    // The ends are 660, 720, 60, 660, 660 and 180 for the rates 0 to 5. The three ending at 660
    // keep their input order 0, 3, 4, as a stable sort gives.
    EXPECT_EQ(order, (std::vector<float>{2, 5, 0, 3, 4, 1}));
}

// ---- Window ------------------------------------------------------------------------------------

TEST_F(GraphTest, TheSceneConnectsTheOutletsAndConfiguresTheChart) {
    trlog::ScopedCapture log;
    // The lookup by identifier builds the Graph scene, and the window logs "did Load" while it is
    // created.
    std::unique_ptr<QObject> made(
        Storyboard::storyboardWithName("Storyboard").instantiateControllerWithIdentifier("Graph"));
    auto* graph = qobject_cast<GraphWindow*>(made.get());
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(log.contains("did Load"));
    GraphViewController* vc = graph->graphViewController();
    ASSERT_NE(vc, nullptr);
    for (QObject* outlet : std::initializer_list<QObject*>{
             vc->barChartView(), vc->tableView(), vc->eventsLabel(), vc->resetButton(),
             vc->increaseButton(), vc->descreaseButton(), vc->goRightButton(), vc->goLeftButton(),
             vc->goToStartButton(), vc->goToEndButton(), vc->startDateLabel(), vc->endDateLabel()})
        EXPECT_NE(outlet, nullptr);
    GraphBarChartView* chart = vc->barChartView();
    EXPECT_FALSE(chart->legend->visible());
    EXPECT_EQ(chart->interactions(), QCP::Interactions());
    // The x axis has fifteen ticks with labels turned 45 degrees, and its ticker is a
    // GraphDateFormatter.
    EXPECT_EQ(chart->xAxis->tickLabelRotation(), 45.0);
    EXPECT_EQ(chart->xAxis->ticker()->tickCount(), 15);
    EXPECT_NE(dynamic_cast<GraphDateFormatter*>(chart->xAxis->ticker().data()), nullptr);
    EXPECT_EQ(chart->axisRect()->backgroundBrush().color(), QColor(Qt::white));
    EXPECT_EQ(chart->delegate(), vc);
    // An unknown identifier gives a null controller.
    EXPECT_EQ(Storyboard::storyboardWithName("Storyboard").instantiateControllerWithIdentifier("X"),
              nullptr);
}

TEST_F(GraphTest, MessagesAreMadeOnlyWhenTheLevelAdmitsThem) {
    struct LevelScope {
        // Puts the level back to Debug however the test ends, so later tests still see every
        // message.
        ~LevelScope() { trlog::setLevel(trlog::Level::Debug); }
    } restore;
    struct Case {
        trlog::Level level;
        bool debug, errors;
    };
    const Case cases[] = {{trlog::Level::Debug, true, true},
                          {trlog::Level::Info, false, true},
                          {trlog::Level::Error, false, true},
                          {static_cast<trlog::Level>(0), false, false}};  // nothing at all
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        trlog::setLevel(c.level);
        trlog::ScopedCapture log;
        // A plain controller has no prepared list, so the null protocol really fails to load.
        std::unique_ptr<GraphWindow> graph(Storyboard::makeGraphScene(new GraphViewController));
        // No protocol: the load fails, and the empty list draws no chart.
        graph->setDisplayProtocol(nullptr);
        std::vector<std::string> made;
        for (const trlog::Message& m : log.messages())
            made.push_back(std::string(m.function) + " " + m.text);
        const auto has = [&made](const std::string& text) {
            return std::find(made.begin(), made.end(), text) != made.end();
        };
        EXPECT_EQ(has("windowDidLoad() did Load"), c.debug);
        EXPECT_EQ(has("loadProtocol() Missing Protocol"), c.errors);
        EXPECT_EQ(has("loadProtocol() Error Parsing Protocol"), c.errors);
        EXPECT_EQ(has("updateChartView() Error Parsing Protocol"), c.errors);
    }
}

TEST_F(GraphTest, ASecondProtocolIsShownInFullAlsoWithTheSameLength) {
    show(equalIntervals(40));
    selectRows({3, 4, 5, 6, 7, 8});
    show(equalIntervals(12));
    // A new list selects all its rows, though rows 3 to 8 of the old one were chosen.
    EXPECT_EQ(tableSelection(), std::make_pair(0, 11));
    EXPECT_EQ(controller->eventsLabel()->text(), "12 (1 - 12)");
    // Same length, all selected: the table reports no change, the window redraws anyway.
    Events doubled = equalIntervals(12, 120);
    show(doubled);
    EXPECT_EQ(tableSelection(), std::make_pair(0, 11));
    // The axis end moving to the last end of the 120 s intervals shows the redraw took place.
    EXPECT_DOUBLE_EQ(controller->barChartView()->xAxisMaximum(), days(doubled.back()->endDate()));
    EXPECT_EQ(controller->endDateLabel()->text(),
              GraphViewController::shortDateTimeText(doubled.back()->endDate()));
}

TEST_F(GraphTest, ReloadRecolorsTheBarsAndKeepsTheRange) {
    window->reload();  // before any protocol: the empty chart, no crash
    EXPECT_EQ(dataSet(), nullptr);
    show(equalIntervals(20));
    selectRows({2, 3, 4, 5, 6});
    const auto before = dataSet()->colors;
    // Reload applies the new normal colour to the first bar and keeps rows 2 to 6 selected.
    store->setColor(defaults::NormalBarColor, QColor(10, 200, 30));
    window->reload();
    ASSERT_EQ(dataSet()->colors.size(), before.size());
    EXPECT_EQ(dataSet()->colors.front(), QColor(10, 200, 30));
    EXPECT_NE(dataSet()->colors.front(), before.front());
    EXPECT_EQ(tableSelection(), std::make_pair(2, 6));
}

TEST_F(GraphTest, ClosingHidesTheWindowAndKeepsTheProtocol) {
    auto sample =
        TRProtocol::initWithDeviceDump(trtest::readFile(trtest::samplePath("fw7.03-hw-statc.dat")));
    controller->useProtocol = true;
    window->setDisplayProtocol(sample);
    window->close();
    EXPECT_FALSE(window->isVisible());
    // Closing only hides the window: the protocol and the controller stay.
    EXPECT_EQ(window->displayProtocol(), sample);
    EXPECT_EQ(window->graphViewController(), controller);

    GraphWindow bare;  // no view controller: nothing happens, without a message
    bare.setDisplayProtocol(sample);
    bare.reload();
    // Without a controller, the protocol is not kept and reload does nothing.
    EXPECT_EQ(bare.displayProtocol(), nullptr);
}

TEST_F(GraphTest, AxisCallbacksWriteTheVisibleStretchWithRoundTripNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    // Each value keeps at least one decimal, takes the shortest text that reads back as the same
    // double, and switches to exponent form at 1e21.
    for (const auto& c :
         {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-3.0, "-3.0"}, Case{8000.5, "8000.5"},
          Case{1.0 / 3, "0.3333333333333333"}, Case{1e21, "1e+21"}})
        EXPECT_EQ(GraphViewController::shortestNumberText(c.value), c.text);
    show(equalIntervals(10));
    // The chart is replotted first, so the axis holds the drawn range before the callbacks report
    // it.
    controller->barChartView()->replot();
    trlog::ScopedCapture log;
    controller->chartScaled(controller->barChartView(), 1, 1);
    controller->chartTranslated(controller->barChartView(), 0, 0);
    controller->chartViewDidEndPanning(controller->barChartView());
    const auto texts = log.texts();
    // Each callback logs exactly one line, opening with its action and the axis scale 1.0.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].rfind("Scaled X Axis to 1.0 reaches from ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("Moved X Axis to 1.0 reaches from ", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("Ended panning X Axis to 1.0 reaches from ", 0), 0u) << texts[2];
    EXPECT_NE(texts[0].find(" range "), std::string::npos);
}

}  // namespace
