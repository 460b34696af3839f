// Parser throughput on the largest dumps the device can produce.

#include <benchmark/benchmark.h>

#include <memory>

#include "DumpBuilder.h"
#include "Log.h"
#include "TRProtocolParser.h"

namespace {

class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

// Mixed records as a device logs them: pulses with now and then a time stamp, an interval
// change, a cut-short interval, alarms and diagnostic blocks.
trtest::Bytes mixedRecords(std::size_t size, bool newFirmware) {
    trtest::Records r;
    if (newFirmware)
        r.interval(11).time6(2021, 3, 17, 12, 0, 0);
    else
        r.oldInterval(0xF4).oldTime(1999, 3, 17, 12, 0);
    std::uint64_t i = 0;
    while (r.size() + 16 < size) {
        ++i;
        r.pulses(20 + i % 400);
        if (!newFirmware) {
            if (i % 97 == 0) r.raw({0xFC});
            continue;
        }
        if (i % 500 == 0) r.time6(2021, 3, 18, 1, 2, 3);
        if (i % 301 == 0) r.truncated(3);
        if (i % 211 == 0) r.alarms(7);
        if (i % 401 == 0) r.diagnostic(5);
    }
    trtest::Bytes bytes = r.bytes();
    bytes.resize(size, newFirmware ? 0xF9 : 0xFC);
    return bytes;
}

std::string largestDump() {
    trtest::DeviceImage d;
    d.firmware = "7.09";
    d.calibration.table1 = {trtest::Cdi{2000, 100, 60000, 500}, trtest::Cdi{20000, 20, 50000, 480},
                            trtest::Cdi{0xFFFFFFFF, 1, 40000, 460, true}};
    d.protocol = mixedRecords(65535, true);  // 2048 "dumpline6" lines
    return d.dumpText();
}

std::string oldFormatDump() {
    trtest::DeviceImage d;
    d.firmware = "5.30";
    d.letters = "";
    d.protocol = mixedRecords(1791, false);  // the whole memory image in "dumpline5" lines
    return d.dumpText();
}

void runParse(benchmark::State& state, const std::string& dump) {
    trlog::removeAllSinks();
    trlog::addSink(std::make_shared<NullSink>());
    Error error;
    if (!parseProtocol(dump, &error)) {
        state.SkipWithError(error.localizedDescription().c_str());
        return;
    }
    for (auto _ : state) {
        auto records = parseProtocol(dump);
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(dump.size()));
    state.counters["dump_bytes"] = double(dump.size());
    trlog::flush();
}

void BM_ParseLargestDump(benchmark::State& state) {
    static const std::string dump = largestDump();
    runParse(state, dump);
}
BENCHMARK(BM_ParseLargestDump)->Unit(benchmark::kMillisecond);

void BM_ParseOldFormatDump(benchmark::State& state) {
    static const std::string dump = oldFormatDump();
    runParse(state, dump);
}
BENCHMARK(BM_ParseOldFormatDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
