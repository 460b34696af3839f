// The protocol transfer of the largest sample in real time over the emulated line at 460800
// baud: from getProtocol to the completion handler. The counters set the time against what the
// dialogue cannot go below: the time the bytes need on the wire and the dialogue's fixed waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedDosimeter.h"
#include "Log.h"
#include "TRUSBDevice.h"

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

const char* kSample = TR_SAMPLES_DIR "/fw6.95-full-memory.dat";

class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of each block of a dump text, by marker letter.
std::vector<std::string> blockLines(const std::string& dump, char marker) {
    std::vector<std::string> lines;
    bool inside = false;
    std::size_t start = 0;
    while (start < dump.size()) {
        std::size_t end = dump.find("\r\n", start);
        if (end == std::string::npos) end = dump.size();
        std::string line = dump.substr(start, end - start);
        start = end + 2;
        if (line.size() == 1 && line[0] >= 'a' && line[0] <= 'z') {
            inside = line[0] == marker;
            continue;
        }
        if (inside) lines.push_back(line);
    }
    return lines;
}

// Characters the device sends during the transfer: the "P" reply, the "c" block, the "b"
// echo, its header and the protocol lines, each line with CR LF.
std::size_t deviceBytes(const std::string& dump) {
    std::size_t bytes =
        std::string("P\r\nPC-Mode gestartet\r\n").size() + std::string("b\r\n").size();
    for (char marker : {'c', 'b'})
        for (const auto& line : blockLines(dump, marker)) bytes += line.size() + 2;
    return bytes;
}

template <class Predicate>
bool waitFor(Predicate done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void BM_TransferLargestSample(benchmark::State& state) {
    trlog::addSink(std::make_shared<NullSink>());
    const std::string dump = readFile(kSample);
    // 10 bits a character: 7 data bits, parity, start and stop bit.
    const double wire = static_cast<double>(deviceBytes(dump)) * 10.0 / 460800.0;
    // The waits the dialogue prescribes for firmware 6.95 (which reads "c"): two polls of
    // 0.1 s for the "P" reply, 0.2 s after PC mode, two polls for the first "c" chunk, the
    // 2.4 s of silence that closes the block, 0.05 s after "b", one poll for the header and
    // the one second of silence that ends the protocol.
    const double fixed = 0.2 + 0.2 + 0.2 + 2.4 + 0.05 + 0.1 + 1.0;
    double total = 0;

    for (auto _ : state) {
        auto emulator = platform::d2xx::EmulatedDosimeter::fromFile(kSample);
        if (!emulator) {
            state.SkipWithError("sample missing");
            return;
        }
        platform::d2xx::setBackend(emulator.get());
        auto device = TRUSBDevice::init();
        if (!waitFor([&] { return device->usbThreadFinished() && device->info().get(); }, 30s)) {
            state.SkipWithError("connection failed");
            return;
        }

        std::promise<bool> done;
        auto start = std::chrono::steady_clock::now();
        device->getProtocol([&](std::shared_ptr<TRProtocol> protocol, std::optional<Error>) {
            done.set_value(protocol != nullptr);
        });
        bool ok = done.get_future().get();
        auto elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        total = elapsed;
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        // Leaving PC mode follows the handler; let it finish before the line goes away.
        waitFor([&] { return !device->busy().get(); }, 5s);
        std::this_thread::sleep_for(1s);
        device.reset();
        platform::d2xx::setBackend(nullptr);
    }
    state.counters["total_s"] = total;
    state.counters["wire_s"] = wire;
    state.counters["fixed_s"] = fixed;
    state.counters["budget_s"] = wire + fixed + 0.5;
    state.counters["over_wire_and_fixed_s"] = total - wire - fixed;
}

BENCHMARK(BM_TransferLargestSample)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
