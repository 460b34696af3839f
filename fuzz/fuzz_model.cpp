// libFuzzer target for the model built on the parser: device info from a version line, protocols
// from dump texts and from a transfer's parts, the events walk and its date arithmetic, and the
// file device. Each step checks a property that a fault would break; a broken one traps.
//
// Inputs that begin with the byte 0xB5 are wrapped into a well-formed dump as the parser's
// target does (see FuzzInputs.h); then the transfer's parts of the same device must give back
// the same text and the same events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInputs.h"
#include "Log.h"
#include "TRDateArithmetic.h"
#include "TRDeviceInfo.h"
#include "TRFileDevice.h"
#include "TRProtocol.h"
#include "TRProtocolParser.h"

namespace {

class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};

#define REQUIRE(condition)                  \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

bool sameEvent(const TRProtocolEvent& a, const TRProtocolEvent& b) {
    const float x = a.doseRate(), y = b.doseRate();
    return a.startDate() == b.startDate() && a.pulses() == b.pulses() &&
           a.duration() == b.duration() && a.cds() == b.cds() && a.flags() == b.flags() &&
           std::memcmp(&x, &y, sizeof x) == 0;
}

bool sameEvents(const std::vector<TRProtocolEvent>& a, const std::vector<TRProtocolEvent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameEvent(a[i], b[i])) return false;
    return true;
}

// The walk's own rules: an interval ends after it starts, and without a new time stamp the
// running date moves by exactly the next interval's length.
void checkWalk(const std::vector<TRProtocolEvent>& events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const TRProtocolEvent& e = events[i];
        REQUIRE(e.endDate() >= e.startDate());
        REQUIRE(e.endDate() == trdate::addSeconds(e.startDate(), e.duration()));
        if (i > 0 && !e.dateChanged())
            REQUIRE(e.startDate() == trdate::addSeconds(events[i - 1].startDate(), e.duration()));
        if (e.cdsChanged()) REQUIRE(e.cds().has_value());
    }
}

// The whole way from a dump text: the text comes back unchanged, the events (or the parser's
// error) are those of the parser's records, and the file device hands the protocol on.
TRProtocolEventList checkDump(const std::string& text) {
    auto protocol = TRProtocol::initWithDeviceDump(text);
    if (!protocol) {
        REQUIRE(text.empty() || (text[0] != 'v' && text[0] != 'V') || text.size() < 2 ||
                (text[1] != '\r' && text[1] != '\n'));
        return nullptr;
    }
    REQUIRE(protocol->deviceDump() == text);
    REQUIRE(protocol->parserInput() == text);

    Error error;
    TRProtocolEventList events = protocol->protocolEventsError(&error);
    Error recordsError;
    auto records = parseProtocol(text, &recordsError);
    REQUIRE(bool(events) == records.has_value());
    if (!events) {
        REQUIRE(error.domain() == std::string(TRProtocolParserErrorDomain) && error.code() == 1);
        REQUIRE(error.localizedDescription() == recordsError.localizedDescription());
    } else {
        REQUIRE(sameEvents(*events, *protocol->eventsFromRecords(*records)));
        checkWalk(*events);
    }

    auto device = TRFileDevice::initWithProtocol(protocol);
    REQUIRE(device->info().get() == protocol->info());
    REQUIRE(device->connected().get() && !device->busy().get());
    int calls = 0;
    device->getProtocol([&](std::shared_ptr<TRProtocol> given, std::optional<Error> failure) {
        ++calls;
        REQUIRE(given == protocol && !failure);
    });
    REQUIRE(calls == 1);
    return events;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += lines[i];
    }
    return text;
}

// A transfer of the same device: its parts give back the dump text and the same events.
void checkTransfer(const trtest::DeviceImage& image, const std::string& text,
                   const TRProtocolEventList& fromFile) {
    auto info = TRDeviceInfo::initWithVersionString(image.versionLine());
    if (!info) return;
    auto part = [](bool present, std::string content) {
        return present ? std::optional<std::string>(std::move(content)) : std::nullopt;
    };
    auto transferred = TRProtocol::initWithDeviceInfo(
        info, part(image.hasHwBlock(), image.hwInfo), part(image.hasStatcBlock(), image.statc),
        part(image.hasCalibrationBlock(), joined(image.calibrationLines())),
        joined(image.protocolLines()), Date{});
    REQUIRE(transferred->parserInput() == text);
    TRProtocolEventList events = transferred->protocolEventsError();
    REQUIRE(bool(events) == bool(fromFile));
    if (events) REQUIRE(sameEvents(*events, *fromFile));
}

// A version line: trimmed once and for all, read the same way again, and a clock reading that
// forms a date names that very reading (the fuzzer runs in UTC).
void checkVersionLine(const std::string& line) {
    auto info = TRDeviceInfo::initWithVersionString(line);
    if (!info) return;
    const std::string& trimmed = info->versionString();
    REQUIRE(!trimmed.empty() && trimmed.front() != ' ' && trimmed.back() != ' ' &&
            trimmed.front() != '\t' && trimmed.back() != '\n');
    auto again = TRDeviceInfo::initWithVersionString(trimmed);
    REQUIRE(again && again->versionString() == trimmed &&
            again->firmwareVersion() == info->firmwareVersion() &&
            again->serialNumber() == info->serialNumber() &&
            again->features() == info->features() && again->hasOnline() == info->hasOnline() &&
            again->hasAlert() == info->hasAlert() &&
            again->protocolLength() == info->protocolLength());
    if (auto date = info->date()) {
        const std::time_t t = std::chrono::system_clock::to_time_t(*date);
        std::tm tm{};
        REQUIRE(gmtime_r(&t, &tm));
        char text[32];
        std::snprintf(text, sizeof text, "%02d.%02d.%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                      tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        REQUIRE(*info->dateString() + " " + *info->timeString() == text);
    }
}

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    if (size >= sizeof value) {
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
    }
    return value;
}

// Time stamps from device memory: a day more is 86400 seconds more, and seconds added can be
// taken away again unless the sum was held at the end of the range.
void checkDates(const std::uint8_t* data, std::size_t size) {
    record::NewTime time;
    time.year = take<std::int32_t>(data, size);
    time.month = take<std::int32_t>(data, size);
    time.day = take<std::int32_t>(data, size);
    time.hour = take<std::int32_t>(data, size);
    time.minute = take<std::int32_t>(data, size);
    time.second = take<std::int32_t>(data, size);
    time.offset = take<std::int64_t>(data, size);
    const std::uint32_t interval = take<std::uint32_t>(data, size);
    auto walker = TRProtocol::initWithDeviceInfo(nullptr, {}, {}, {}, {}, Date{});
    const std::optional<Date> date = walker->dateFromComponentDictionary(time);
    if (!date) return;
    record::NewTime next = time;
    if (next.day < INT32_MAX) {
        ++next.day;
        if (auto later = walker->dateFromComponentDictionary(next))
            REQUIRE(*later == trdate::addSeconds(*date, 86400));
    }
    const Date moved = trdate::addSeconds(*date, interval);
    REQUIRE(moved >= *date);
    if (moved != Date::max()) REQUIRE(trdate::addSeconds(moved, -std::int64_t{interval}) == *date);

    // The walk over these records: one interval after the stamp.
    const TRProtocolEventList events =
        walker->eventsFromRecords({time, record::Pulses{1, interval, 0.5f}});
    REQUIRE(events->size() == 1 && (*events)[0].startDate() == moved);
    checkWalk(*events);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every parse logs; keep the fuzzer's output readable and fast.
    trlog::addSink(std::make_shared<NullSink>());
    // Clock readings are compared with their dates in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 3 && data[0] == trfuzz::kStructuredMarker) {
        const trtest::DeviceImage image = trfuzz::wellFormedImage(data + 1, size - 1);
        const std::string text = image.dumpText();
        checkTransfer(image, text, checkDump(text));
        checkDates(data + 3, size - 3);
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkDump(text);
    checkVersionLine(text.substr(0, text.find_first_of("\r\n")));
    checkVersionLine(text);
    checkDates(data, size);
    return 0;
}
