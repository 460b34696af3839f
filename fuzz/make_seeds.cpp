// Writes the dump-sized seeds of the fuzz targets into a folder, at build time, so that the
// repository keeps only the small seeds: a device whose memory is full, for each record table and
// each form of the dump, as a structured input (see FuzzInputs.h) and as the dump text it wraps
// into, and the samples as they stand. libFuzzer grows inputs slowly from small seeds; these let
// every run start at the sizes that real dumps have.
//
//   fuzz_make_seeds OUT_DIR [SAMPLE...]

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DumpBuilder.h"
#include "FuzzInputs.h"
#include "Log.h"
#include "TRProtocolParser.h"

namespace fs = std::filesystem;

namespace {

class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

// Records as a device logs them until its memory is full: pulse counts with now and then a time
// stamp, an interval change, an interval cut short, alarms, diagnostic blocks and calibration-set
// changes, each only where the firmware has it. Thresholds as the parser reads them.
trtest::Bytes fullMemory(double version, std::size_t size) {
    const bool oldTable = version < 5.99;
    const bool sixByteTime = version >= 7.0005;
    const bool diagnostics = version >= 6.9;
    const bool calibrationSets = version > 7.08;
    trtest::Records r;
    if (oldTable)
        r.oldInterval(0xF4).oldTime(1999, 3, 17, 12, 0);
    else if (sixByteTime)
        r.interval(0x0B).time6(2021, 3, 17, 12, 0, 0);
    else
        r.interval(0x0A).time5(2004, 3, 17, 12, 0);
    for (std::uint64_t i = 1; r.size() + 16 < size; ++i) {
        r.pulses(20 + (i * 37) % 1900);
        const int day = 1 + int(i / 500) % 28;
        if (oldTable) {
            if (i % 97 == 0) r.raw({0xFC});
            if (i % 211 == 0) r.oldTruncated(3);
            if (i % 300 == 0) r.oldInterval(0xF3).oldTime(1999, 4, day, 1, 2);
            continue;
        }
        if (i % 500 == 0) {
            if (sixByteTime)
                r.time6(2021, 4, day, 1, 2, 3);
            else
                r.time5(2004, 4, day, 1, 2);
        }
        if (i % 301 == 0) r.truncated(3);
        if (i % 211 == 0) r.alarms(std::uint8_t(1 + i % 7));
        if (i % 1009 == 0) r.interval(sixByteTime ? 0x0C : 0x0B);
        if (i % 1013 == 0) r.interval(sixByteTime ? 0x0B : 0x0A);
        if (diagnostics && i % 401 == 0) r.diagnostic(5);
        if (calibrationSets && i % 733 == 0) r.cdsCode(i % 2 ? 0xEA : 0xEF);
    }
    trtest::Bytes bytes = r.bytes();
    bytes.resize(size, oldTable ? 0xFC : 0xF9);
    return bytes;
}

std::string structuredSeed(std::size_t firmwareIndex, std::int8_t adjust,
                           const trtest::Bytes& protocol) {
    std::string seed;
    seed += char(trfuzz::kStructuredMarker);
    seed += char(firmwareIndex);
    seed += char(adjust);
    seed.append(protocol.begin(), protocol.end());
    return seed;
}

bool write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [SAMPLE...]\n", argv[0]);
        return 2;
    }
    trlog::addSink(std::make_shared<NullSink>());
    const fs::path out = argv[1];
    fs::create_directories(out);

    // One firmware per record table and dump form: the old table in a memory image, the new table
    // in an image and in dump lines, diagnostic blocks, six-byte time stamps, calibration sets.
    for (const char* firmware : {"5.30", "6.00", "6.50", "6.95", "7.03", "7.09"}) {
        std::size_t index = 0;
        while (std::string(trfuzz::kFirmwares[index]) != firmware) ++index;
        trtest::DeviceImage device;
        device.firmware = firmware;
        const std::size_t size = device.version() < 6.0055 ? 1791 : 65535;
        const std::string seed = structuredSeed(index, -3, fullMemory(device.version(), size));
        const auto* data = reinterpret_cast<const std::uint8_t*>(seed.data());
        const std::string text = trfuzz::wellFormedDump(data + 1, seed.size() - 1);

        // A seed that does not parse would keep the fuzzer in the error paths.
        Error error;
        if (!parseProtocol(text, &error)) {
            std::fprintf(stderr, "%s: the full memory of firmware %s does not parse: %s\n", argv[0],
                         firmware, error.localizedDescription().c_str());
            return 1;
        }
        const std::string name = std::string("full-memory-") + firmware;
        if (!write(out / (name + ".bin"), seed) || !write(out / (name + ".dat"), text)) {
            std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], out.c_str());
            return 1;
        }
    }

    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        if (!in || !write(out / ("sample-" + fs::path(argv[i]).filename().string()), text)) {
            std::fprintf(stderr, "%s: cannot copy %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    return 0;
}
