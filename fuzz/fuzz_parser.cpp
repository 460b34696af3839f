// libFuzzer target: any bytes as a dump text and as a version line must parse without harm.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Log.h"
#include "TRProtocolParser.h"

namespace {
class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every parse logs; keep the fuzzer's output readable and fast.
    trlog::addSink(std::make_shared<NullSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Error error;
    ParserInfo info;
    auto records = parseProtocol(text, &error, &info);
    if (!records && error.code() != 1) __builtin_trap();
    // The version line on its own: the first line of the input, and the whole input.
    parseVersion(text.substr(0, text.find_first_of("\r\n")), &error);
    parseVersion(text);
    return 0;
}
