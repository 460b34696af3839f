// The graph window with the largest sample (every interval of a full device memory): drawing
// the chart for the whole protocol and for 100 rows, offscreen and with the chart's replot; and
// the graph command from the protocol in hand to the window on screen. Goal: the whole-sample
// drawing with replot within one frame at 60 Hz (16 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "GraphViewController.h"
#include "GraphWindow.h"
#include "Log.h"
#include "Storyboard.h"
#include "TRProtocol.h"

namespace {

std::shared_ptr<TRProtocol> largestSample() {
    static const std::shared_ptr<TRProtocol> protocol = [] {
        std::filesystem::path largest;
        std::uintmax_t size = 0;
        for (const auto& entry : std::filesystem::directory_iterator(TR_SAMPLES_DIR))
            if (entry.path().extension() == ".dat" && entry.file_size() > size) {
                size = entry.file_size();
                largest = entry.path();
            }
        std::ifstream in(largest, std::ios::binary);
        return TRProtocol::initWithDeviceDump(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }();
    return protocol;
}

std::unique_ptr<GraphWindow> makeWindow() {
    std::unique_ptr<GraphWindow> window(qobject_cast<GraphWindow*>(
        Storyboard::storyboardWithName("Storyboard").instantiateControllerWithIdentifier("Graph")));
    window->resize(1180, 680);
    return window;
}

void drawChart(benchmark::State& state, int rows) {
    auto window = makeWindow();
    window->showWindow();
    window->setDisplayProtocol(largestSample());
    GraphViewController* controller = window->graphViewController();
    const long count = static_cast<long>(controller->prot().size());
    if (count == 0) return state.SkipWithError("no events in the sample");
    if (rows > 0) {
        QTableView* table = controller->tableView();
        const int first = static_cast<int>(count / 2);
        table->selectionModel()->select(QItemSelection(table->model()->index(first, 0),
                                                       table->model()->index(first + rows - 1, 2)),
                                        QItemSelectionModel::ClearAndSelect);
    }
    QApplication::processEvents();
    for (auto _ : state) {
        controller->updateChartView();
        controller->barChartView()->replot(QCustomPlot::rpImmediateRefresh);
    }
    state.counters["events"] = static_cast<double>(controller->selectionSpan() + 1);
    state.counters["bars"] =
        static_cast<double>(controller->barChartView()->data().dataSets.front().entries.size());
}

void BM_UpdateChartViewWholeSample(benchmark::State& state) {
    drawChart(state, 0);
}
BENCHMARK(BM_UpdateChartViewWholeSample)->Unit(benchmark::kMillisecond);

void BM_UpdateChartView100Rows(benchmark::State& state) {
    drawChart(state, 100);
}
BENCHMARK(BM_UpdateChartView100Rows)->Unit(benchmark::kMillisecond);

// The first graph command makes the window; later ones reuse it.
void BM_GraphCommandFirst(benchmark::State& state) {
    const auto protocol = largestSample();
    for (auto _ : state) {
        auto window = makeWindow();
        window->setDisplayProtocol(protocol);
        window->showWindow();
        QApplication::processEvents();
        state.PauseTiming();
        window.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GraphCommandFirst)->Unit(benchmark::kMillisecond);

void BM_GraphCommandAgain(benchmark::State& state) {
    const auto protocol = largestSample();
    auto window = makeWindow();
    for (auto _ : state) {
        window->setDisplayProtocol(protocol);
        window->showWindow();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_GraphCommandAgain)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The chart's debug line is not what is measured.
    trlog::setLevel(trlog::Level::Warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    trlog::flush();
    return 0;
}
