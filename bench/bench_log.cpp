// What a burst of info messages costs the thread that logs them (a parse logs three), and what
// an error costs, which waits until it is written.

#include <benchmark/benchmark.h>

#include <memory>

#include "Log.h"

namespace {

class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

void BM_ThreeInfos(benchmark::State& state) {
    auto sink = std::make_shared<NullSink>();
    trlog::addSink(sink);
    for (auto _ : state) {
        TRLogInfo("parse_prot: %d records", 32629);
        TRLogInfo("parse_cdh: calibration %d", 2);
        TRLogInfo("parse_v: firmware %s", "6.95");
    }
    trlog::flush();
    trlog::removeSink(sink);
}
BENCHMARK(BM_ThreeInfos)->Unit(benchmark::kNanosecond);

void BM_Error(benchmark::State& state) {
    auto sink = std::make_shared<NullSink>();
    trlog::addSink(sink);
    for (auto _ : state) TRLogError("parse_prot: %s", "end of dump reached");
    trlog::removeSink(sink);
}
BENCHMARK(BM_Error)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
