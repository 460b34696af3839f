// Parser throughput on the largest dumps the device can produce.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DumpBuilder.h"
#include "Log.h"
#include "TRProtocolParser.h"

namespace {

// Discards every log message so that the parser's progress lines neither reach the terminal nor
// add writing time to the measurement.
class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

// Mixed records as a device logs them: pulses with now and then a time stamp, an interval
// change, a cut-short interval, alarms and diagnostic blocks.
trtest::Bytes mixedRecords(std::size_t size, bool newFirmware) {
    // Both formats open with an interval and a time stamp. New firmware uses interval 11 and a
    // six-field stamp; old firmware uses the old interval byte 0xF4 and the old stamp.
    trtest::Records r;
    if (newFirmware)
        r.interval(11).time6(2021, 3, 17, 12, 0, 0);
    else
        r.oldInterval(0xF4).oldTime(1999, 3, 17, 12, 0);
    std::uint64_t i = 0;
    // Another round is added only while the buffer is more than 16 bytes short of size. The resize
    // below then pads the tail up to size, or cuts it back if the last round overshot.
    while (r.size() + 16 < size) {
        ++i;
        // The pulse count cycles through 20 to 419, so consecutive records differ.
        r.pulses(20 + i % 400);
        // Old firmware gets only pulses, plus a raw 0xFC byte every 97th round. The continue skips
        // all the new-format record kinds.
        if (!newFirmware) {
            if (i % 97 == 0) r.raw({0xFC});
            continue;
        }
        // The four periods differ, so the extra records land on different rounds. For example,
        // round 211 adds alarms only, and round 500 adds a new stamp only.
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

// Every sink is swapped for a NullSink so that no logging is timed. One checked parse runs first:
// a dump the parser rejects is reported with the parser's message instead of being timed.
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
    // Counting dump bytes per iteration makes the reported throughput bytes of dump text per
    // second.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(dump.size()));
    state.counters["dump_bytes"] = double(dump.size());
    trlog::flush();
}

void BM_ParseLargestDump(benchmark::State& state) {
    // Static, so the dump is built once even when the benchmark function runs several times.
    static const std::string dump = largestDump();
    runParse(state, dump);
}
BENCHMARK(BM_ParseLargestDump)->Unit(benchmark::kMillisecond);

void BM_ParseOldFormatDump(benchmark::State& state) {
    static const std::string dump = oldFormatDump();
    runParse(state, dump);
}
BENCHMARK(BM_ParseOldFormatDump)->Unit(benchmark::kMicrosecond);

// What reading the text costs at the least: one pass that splits the lines with memchr and
// decodes every dump line's hexadecimal digits through a table into a buffer. The parser's time
// is read against it.
struct HexTable {
    // Non-hex characters map to 0xFF. Digits and both letter cases map to 0 to 15.
    std::array<std::uint8_t, 256> value{};
    HexTable() {
        value.fill(0xFF);
        for (int c = 0; c < 10; ++c) value['0' + c] = std::uint8_t(c);
        for (int c = 0; c < 6; ++c) value['A' + c] = value['a' + c] = std::uint8_t(10 + c);
    }
};

// A line of exactly 66 characters, after dropping a trailing CR, is read as 33 hex bytes. Lines of
// any other length are skipped.
std::size_t onePassBaseline(const std::string& text, std::vector<std::uint8_t>& out) {
    static const HexTable table;
    out.clear();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        const char* lineEnd = eol ? eol : end;
        const char* last = lineEnd;
        if (last > p && last[-1] == '\r') --last;
        if (last - p == 66) {
            std::uint8_t bytes[33];
            unsigned bad = 0;
            for (int i = 0; i < 33; ++i) {
                const std::uint8_t hi = table.value[std::uint8_t(p[2 * i])];
                const std::uint8_t lo = table.value[std::uint8_t(p[2 * i + 1])];
                // A valid line keeps every nibble below 16, so bad stays below 16. One non-hex
                // character, for example the G in "0G", sets bad to 0xFF and drops the line.
                bad |= hi | lo;
                bytes[i] = std::uint8_t(hi << 4 | lo);
            }
            // Only the first 32 of the 33 decoded bytes are appended.
            if (bad < 16) out.insert(out.end(), bytes, bytes + 32);
        }
        // A last line without a newline ends at the end of the text and stops the loop.
        p = eol ? eol + 1 : end;
    }
    return out.size();
}

void BM_OnePassBaselineLargestDump(benchmark::State& state) {
    static const std::string dump = largestDump();
    std::vector<std::uint8_t> buffer;
    // Reserving once, together with clear keeping the capacity, keeps reallocation out of the
    // timed loop while the output stays under 70000 bytes.
    buffer.reserve(70000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(onePassBaseline(dump, buffer));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(dump.size()));
    state.counters["decoded_bytes"] = double(buffer.size());
}
BENCHMARK(BM_OnePassBaselineLargestDump)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration (the median when repeated) so that main can print
// the ratio of one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Converts from the run's own unit to seconds. For example, 2.5 in milliseconds divided by the
    // multiplier 1000 gives 0.0025 s.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double time =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.run_name.function_name;
            // Medians come only from repetition aggregates. A plain run keeps the time of its last
            // iteration run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = time;
            else if (run.run_type == Run::RT_Iteration)
                lasts[name] = time;
        }
        // Forwards the runs so the usual console table is still printed.
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration, or 0.
    double seconds(const std::string& name) const {
        // A median is preferred over the last plain run when both exist.
        if (auto m = medians.find(name); m != medians.end()) return m->second;
        if (auto l = lasts.find(name); l != lasts.end()) return l->second;
        return 0;
    }

private:
    std::map<std::string, double> medians, lasts;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Both names must match the registered benchmark functions. A skipped, failed or filtered
    // benchmark gives 0, and then no ratio is printed.
    const double parse = reporter.seconds("BM_ParseLargestDump");
    const double base = reporter.seconds("BM_OnePassBaselineLargestDump");
    if (parse > 0 && base > 0)
        std::printf(
            "parser / one-pass baseline on the largest dump: %.2f (%.3f ms / %.3f ms; "
            "goal: at most 6 and 0.55 ms)\n",
            parse / base, parse * 1e3, base * 1e3);
    return 0;
}
