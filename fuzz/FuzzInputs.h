#pragma once

// Turns fuzz inputs into dump texts. Shared by the fuzz targets and the golden check, which
// replays the seeds exactly as the fuzzers read them.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "DumpBuilder.h"

namespace trfuzz {

// Inputs that begin with this byte are structured: see wellFormedDump.
inline constexpr std::uint8_t kStructuredMarker = 0xB5;

// The firmwares that a structured input's first byte picks from, by its value modulo their count.
inline constexpr const char* kFirmwares[] = {"1.99", "5.00", "5.30", "5.36", "5.99", "6.00",
                                             "6.02", "6.03", "6.07", "6.50", "6.90", "6.95",
                                             "7.00", "7.03", "7.08", "7.09"};

// The device behind a well-formed dump (correct checksums and addresses) around `data`: the
// first byte picks a firmware, the second the calibration's adjust byte, the rest becomes the
// protocol, so that mutations reach the record decoder directly. Needs size >= 2.
inline trtest::DeviceImage wellFormedImage(const std::uint8_t* data, std::size_t size) {
    trtest::DeviceImage d;
    d.firmware = kFirmwares[data[0] % std::size(kFirmwares)];
    d.calibration.adjust = std::int8_t(data[1]);
    d.calibration.table1 = {trtest::Cdi{300, 40, 60000, 500, true},
                            trtest::Cdi{20000, 20, 50000, 480, false},
                            trtest::Cdi{0xFFFFFFFF, 1, 40000, 460, true}};
    d.calibration.table2 = {trtest::Cdi{0xFFFFFFFF, 3, 30000, 300, false}};
    const std::size_t limit = d.version() < 6.0055 ? 1791 : 65535;
    const std::size_t length = size - 2 < limit ? size - 2 : limit;
    d.protocol.assign(data + 2, data + 2 + length);
    return d;
}

// Its dump text.
inline std::string wellFormedDump(const std::uint8_t* data, std::size_t size) {
    return wellFormedImage(data, size).dumpText();
}

}  // namespace trfuzz
