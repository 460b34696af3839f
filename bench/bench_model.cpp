#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Log.h"
#include "TRProtocol.h"

namespace {

// The parser's progress messages would only fill the terminal.
class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

// The largest sample dump is the one with the full-size protocol.
std::string largestSample() {
    std::filesystem::path largest;
    std::uintmax_t largestSize = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TR_SAMPLES_DIR)) {
        if (entry.path().extension() != ".dat") continue;
        if (entry.file_size() > largestSize) {
            largestSize = entry.file_size();
            largest = entry.path();
        }
    }
    std::ifstream in(largest, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ProtocolEventsOfLargestSample(benchmark::State& state) {
    const std::string text = largestSample();
    auto protocol = TRProtocol::initWithDeviceDump(text);
    if (!protocol) {
        state.SkipWithError("no sample dump");
        return;
    }
    std::size_t events = 0;
    for (auto _ : state) {
        Error error;
        auto list = protocol->protocolEventsError(&error);
        if (!list) {
            state.SkipWithError(error.localizedDescription().c_str());
            return;
        }
        events = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ProtocolEventsOfLargestSample)->Unit(benchmark::kMillisecond);

// What a user opening one file meets: the first parse and walk in a fresh process, before any
// benchmark has warmed the allocator, the page tables or the caches. Peak memory is the rise of
// the process's largest resident size during the call, over what the process held before.
void reportFirstCall() {
    const std::string text = largestSample();
    auto protocol = TRProtocol::initWithDeviceDump(text);
    if (!protocol) return;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    auto list = protocol->protocolEventsError();
    const auto stop = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &after);
    if (!list) return;
    std::printf(
        "first call in this process: %.3f ms, %ld minor page faults, peak resident size "
        "+%.2f MB (%zu events)\n",
        std::chrono::duration<double, std::milli>(stop - start).count(),
        after.ru_minflt - before.ru_minflt, double(after.ru_maxrss - before.ru_maxrss) / 1024.0,
        list->size());
}

}  // namespace

int main(int argc, char** argv) {
    trlog::addSink(std::make_shared<NullSink>());
    reportFirstCall();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    trlog::flush();
    return 0;
}
