// libFuzzer target: any bytes as a dump text and as a version line must parse without harm.
//
// Inputs that begin with the byte 0xB5 take a second path: the next byte picks a firmware, the
// one after it the calibration's adjust byte, and the rest become the protocol of a well-formed
// dump (correct checksums and addresses), so that mutations reach the record decoder directly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DumpBuilder.h"
#include "Log.h"
#include "TRProtocolParser.h"

namespace {

class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

void check(const std::string& text) {
    Error error;
    ParserInfo info;
    auto records = parseProtocol(text, &error, &info);
    if (!records && error.code() != 1) __builtin_trap();
}

std::string wellFormedDump(const std::uint8_t* data, std::size_t size) {
    static const char* const firmwares[] = {"1.99", "5.00", "5.30", "5.36", "5.99", "6.00",
                                            "6.02", "6.03", "6.07", "6.50", "6.90", "6.95",
                                            "7.00", "7.03", "7.08", "7.09"};
    trtest::DeviceImage d;
    d.firmware = firmwares[data[0] % (sizeof firmwares / sizeof firmwares[0])];
    d.calibration.adjust = std::int8_t(data[1]);
    d.calibration.table1 = {trtest::Cdi{300, 40, 60000, 500, true},
                            trtest::Cdi{20000, 20, 50000, 480, false},
                            trtest::Cdi{0xFFFFFFFF, 1, 40000, 460, true}};
    d.calibration.table2 = {trtest::Cdi{0xFFFFFFFF, 3, 30000, 300, false}};
    const std::size_t limit = d.version() < 6.0055 ? 1791 : 65535;
    const std::size_t length = size - 2 < limit ? size - 2 : limit;
    d.protocol.assign(data + 2, data + 2 + length);
    return d.dumpText();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every parse logs; keep the fuzzer's output readable and fast.
    trlog::addSink(std::make_shared<NullSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 3 && data[0] == 0xB5) {
        check(wellFormedDump(data + 1, size - 1));
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text);
    // The version line on its own: the first line of the input, and the whole input.
    Error error;
    parseVersion(text.substr(0, text.find_first_of("\r\n")), &error);
    parseVersion(text);
    return 0;
}
