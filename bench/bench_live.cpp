// The live display's per-use costs, since nothing is cached: the graph's bar colours for one
// redraw (up to 251 bars, each reading two thresholds and decoding one colour), and one live
// text (a new transformer with its number formatter per read).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include "ColorManager.h"
#include "DoseRateValueTransformer.h"
#include "UserDefaults.h"

namespace {

void BM_BarColoursOfOneRedraw(benchmark::State& state) {
    for (auto _ : state) {
        for (int bar = 0; bar < 251; ++bar)
            benchmark::DoNotOptimize(ColorManager::barColorForValue(bar * 0.05));
    }
    state.SetItemsProcessed(state.iterations() * 251);
}
BENCHMARK(BM_BarColoursOfOneRedraw);

void BM_LiveTextWithANewTransformer(benchmark::State& state) {
    double value = 0.12;
    for (auto _ : state) {
        DoseRateValueTransformer transformer(QStringLiteral("Sv"));
        benchmark::DoNotOptimize(transformer.transformedValue(value));
        value += 0.01;
    }
}
BENCHMARK(BM_LiveTextWithANewTransformer);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    UserDefaults store(dir.filePath("settings.conf"));
    store.registerDefaults(defaults::readerDefaults(QColor(236, 236, 236)));
    UserDefaults::setStandard(&store);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    UserDefaults::setStandard(nullptr);
    return 0;
}
