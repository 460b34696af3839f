// libFuzzer target: any bytes as a dump text and as a version line must parse without harm.
//
// Inputs that begin with the byte 0xB5 take a second path: the next byte picks a firmware, the
// one after it the calibration's adjust byte, and the rest become the protocol of a well-formed
// dump (correct checksums and addresses), so that mutations reach the record decoder directly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzInputs.h"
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every parse logs; keep the fuzzer's output readable and fast.
    trlog::addSink(std::make_shared<NullSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 3 && data[0] == trfuzz::kStructuredMarker) {
        check(trfuzz::wellFormedDump(data + 1, size - 1));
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
