// The whole road in a real X11 session (run under Xvfb with the xcb platform): the emulated
// dosimeter arrives (TAVONRELIK_EMULATE) or a dump file is opened (TR_ROAD_DUMP), the graph command
// reads its protocol and opens the graph window with every row selected and bars drawn; the buttons
// zoom in, page right and reset; a bar colour changed in the user defaults shows on screen. With
// TR_GRAPH_SCREENSHOT naming a file, the graph window is saved there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "AppDelegate.h"
#include "Dispatch.h"
#include "EmulationSelector.h"
#include "GraphViewController.h"
#include "GraphWindow.h"
#include "Log.h"
#include "OptionWindow.h"
#include "QtMainQueue.h"
#include "TRDevice.h"
#include "TRFileDevice.h"
#include "TestDefaults.h"
#include "TestFiles.h"

namespace {

std::pair<int, int> selectedRun(QTableView* table) {
    int first = -1, last = -1;
    for (const QItemSelectionRange& range : table->selectionModel()->selection()) {
        if (first < 0 || range.top() < first) first = range.top();
        last = std::max(last, range.bottom());
    }
    return {first, last};
}

// The colour on screen in the middle of the bar, and the bar's own colour.
struct BarPixel {
    QColor shown, own;
};

// The tallest bar of the given colour, or none.
std::optional<BarPixel> barOnScreen(GraphBarChartView* chart, const QColor& color) {
    const auto& set = chart->data().dataSets.front();
    std::optional<std::size_t> tallest;
    for (std::size_t i = 0; i < set.entries.size(); ++i)
        if (set.colors[i] == color && std::isfinite(set.entries[i].y) &&
            (!tallest || set.entries[i].y > set.entries[*tallest].y))
            tallest = i;
    if (!tallest) return std::nullopt;
    chart->replot(QCustomPlot::rpImmediateRefresh);
    const QImage image = chart->grab().toImage();
    const auto& entry = set.entries[*tallest];
    const int x = static_cast<int>(std::lround(chart->xAxis->coordToPixel(entry.x)));
    const int y = static_cast<int>(std::lround(chart->yAxis->coordToPixel(entry.y / 2)));
    return BarPixel{
        image.pixelColor(x * image.width() / chart->width(), y * image.height() / chart->height()),
        set.colors[*tallest]};
}

TEST(GraphRoad, TheGraphCommandShowsTheEmulatedDosimetersProtocol) {
    QTemporaryDir home;
    for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        qputenv(name, home.filePath(name).toUtf8());
    TestDefaults store;
    trlog::ScopedCapture log;
    const auto logText = [&log] {
        std::string text;
        for (const auto& line : log.texts()) text += line + "\n";
        return text;
    };
    QtMainQueue mainQueue;
    mainQueue.install();
    {
        AppDelegate delegate;
        delegate.window()->show();
        delegate.setEmulatedDumpPath(platform::emulationPathFromEnvironment());
        delegate.applicationDidFinishLaunching();
        if (const QByteArray dump = qgetenv("TR_ROAD_DUMP"); !dump.isEmpty()) {
            // A dump file opened in place of a device.
            auto protocol = TRProtocol::initWithDeviceDump(trtest::readFile(dump.toStdString()));
            ASSERT_TRUE(protocol);
            delegate.setCurrentDevice(TRFileDevice::initWithProtocol(protocol));
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                auto device = delegate.device().get();
                return device && device->connected().get() && device->info().get() &&
                       !device->busy().get();
            },
            60000))
            << "the device did not connect\n"
            << logText();

        auto* button = delegate.window()->findChild<QPushButton*>("graphButton");
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return delegate.graphWindow() && delegate.graphWindow()->isVisible(); }, 90000))
            << "the graph window did not open\n"
            << logText();
        GraphWindow* graph = delegate.graphWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(graph));
        GraphViewController* vc = graph->graphViewController();
        const int count = static_cast<int>(vc->prot().size());
        ASSERT_GT(count, 5);
        QTableView* table = vc->tableView();
        EXPECT_EQ(selectedRun(table), std::make_pair(0, count - 1));
        ASSERT_FALSE(vc->barChartView()->data().dataSets.empty());
        EXPECT_FALSE(vc->barChartView()->data().dataSets.front().entries.empty());
        EXPECT_EQ(vc->eventsLabel()->text(), QStringLiteral("%1 (1 - %1)").arg(count));

        if (const QByteArray shot = qgetenv("TR_GRAPH_SCREENSHOT"); !shot.isEmpty()) {
            QTest::qWait(300);
            ASSERT_TRUE(graph->grab().save(QString::fromUtf8(shot)));
        }

        // Zoom in, one page right, and back to the whole protocol.
        const long span = count - 1;
        QTest::mouseClick(vc->increaseButton(), Qt::LeftButton);
        EXPECT_EQ(selectedRun(table), std::make_pair(0, static_cast<int>(span - span / 2)));
        const long half = span - span / 2;
        QTest::mouseClick(vc->goRightButton(), Qt::LeftButton);
        EXPECT_EQ(selectedRun(table),
                  std::make_pair(static_cast<int>(half),
                                 static_cast<int>(std::min<long>(2 * half, span))));
        EXPECT_TRUE(vc->goLeftButton()->isEnabled());
        QTest::mouseClick(vc->resetButton(), Qt::LeftButton);
        EXPECT_EQ(selectedRun(table), std::make_pair(0, count - 1));
        EXPECT_FALSE(vc->resetButton()->isEnabled());

        // A new normal bar colour in the defaults recolours the bars on screen.
        const QColor normal = store->colorForKey(defaults::NormalBarColor);
        const auto before = barOnScreen(vc->barChartView(), normal);
        ASSERT_TRUE(before) << "no bar of the normal colour";
        EXPECT_EQ(before->shown.rgb(), normal.rgb());
        const QColor magenta(200, 0, 200);
        store->setColor(defaults::NormalBarColor, magenta);
        QApplication::processEvents();
        const auto after = barOnScreen(vc->barChartView(), magenta);
        ASSERT_TRUE(after) << "the bars kept their colours";
        EXPECT_EQ(after->shown.rgb(), magenta.rgb());
        EXPECT_EQ(selectedRun(table), std::make_pair(0, count - 1));

        // Closing hides the window; the next command shows it again with the same controller.
        graph->close();
        EXPECT_FALSE(graph->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return graph->isVisible(); }, 600000));
        EXPECT_EQ(delegate.graphWindow(), graph);
        delegate.terminate();
    }
    mainQueue.uninstall();
}

}  // namespace
