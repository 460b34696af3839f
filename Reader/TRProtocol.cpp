#include "TRProtocol.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include "Dispatch.h"
#include "Log.h"
#include "TRDateArithmetic.h"

namespace {

const char* const kLineEnd = "\r\n";

// The text a warning shows for a record the walk cannot use.
std::string describeRecord(const EventRecord& record) {
    char buffer[160];
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, record::NewTime>)
                std::snprintf(buffer, sizeof buffer,
                              "{new_time = {year = %d; month = %d; day = %d; hour = %d; "
                              "minute = %d; second = %d; offset = %" PRId64 "}}",
                              r.year, r.month, r.day, r.hour, r.minute, r.second, r.offset);
            else if constexpr (std::is_same_v<R, record::NewInterval>)
                std::snprintf(buffer, sizeof buffer, "{new_interval = %" PRIu32 "}", r.seconds);
            else if constexpr (std::is_same_v<R, record::TruncatedInterval>)
                std::snprintf(buffer, sizeof buffer, "{truncated_interval = %" PRIu32 "}",
                              r.seconds);
            else if constexpr (std::is_same_v<R, record::Overflow>)
                std::snprintf(buffer, sizeof buffer, "{overflow = 1}");
            else if constexpr (std::is_same_v<R, record::DoseAlarm>)
                std::snprintf(buffer, sizeof buffer, "{dose_alarm = 1}");
            else if constexpr (std::is_same_v<R, record::DoseRateAlarm>)
                std::snprintf(buffer, sizeof buffer, "{dose_rate_alarm = 1}");
            else if constexpr (std::is_same_v<R, record::NewCds>)
                std::snprintf(buffer, sizeof buffer, "{new_cds = %u}", unsigned{r.cds});
            else if constexpr (std::is_same_v<R, record::Pulses>)
                std::snprintf(buffer, sizeof buffer,
                              "{pulses = %" PRIu64 "; interval = %" PRIu32 "; doseRate = %g}",
                              r.pulses, r.interval, static_cast<double>(r.doseRate));
            else
                std::snprintf(buffer, sizeof buffer, "{record kind %zu}", record.index());
        },
        record);
    return buffer;
}

}  // namespace

std::shared_ptr<TRProtocol> TRProtocol::initWithDeviceInfo(
    std::shared_ptr<TRDeviceInfo> info, std::optional<std::string> hwInfo,
    std::optional<std::string> statc, std::optional<std::string> calibrationData,
    std::optional<std::string> protocolData, Date transmissionDate) {
    std::shared_ptr<TRProtocol> protocol(new TRProtocol());
    protocol->info_ = std::move(info);
    protocol->hwInfo_ = std::move(hwInfo);
    protocol->statc_ = std::move(statc);
    protocol->calibrationData_ = std::move(calibrationData);
    protocol->protocolData_ = std::move(protocolData);
    protocol->transmissionDate_ = transmissionDate;
    return protocol;
}

std::shared_ptr<TRProtocol> TRProtocol::initWithDeviceDump(const std::string& dumpText) {
    // Only the very start counts: "v" in either case, one line break (CR LF taken as one),
    // then the version line up to the next CR or LF or the end of the text.
    if (dumpText.empty() || (dumpText[0] != 'v' && dumpText[0] != 'V')) return nullptr;
    std::size_t start = 1;
    if (dumpText.compare(1, 2, kLineEnd) == 0)
        start = 3;
    else if (dumpText.size() > 1 && (dumpText[1] == '\r' || dumpText[1] == '\n'))
        start = 2;
    else
        return nullptr;
    std::size_t end = dumpText.find_first_of("\r\n", start);
    if (end == std::string::npos) end = dumpText.size();

    std::shared_ptr<TRProtocol> protocol(new TRProtocol());
    protocol->deviceDumpString_ = dumpText;
    protocol->transmissionDate_ = platform::now();
    // A version line that does not parse still gives a protocol; its blocks are read later.
    protocol->info_ = TRDeviceInfo::initWithVersionString(dumpText.substr(start, end - start));
    return protocol;
}

std::string TRProtocol::parserInput() const {
    if (deviceDumpString_) return *deviceDumpString_;

    std::string text;
    auto block = [&](const char* marker, const std::string& content) {
        text += marker;
        text += kLineEnd;
        text += content;
        text += kLineEnd;
    };
    // Without info the version block stays in place with an empty line, so the parser
    // reports the missing version instead of misreading the next block.
    block("v", info_ ? info_->versionString() : std::string());
    if (hwInfo_) block("h", *hwInfo_);
    if (statc_) block("s", *statc_);
    if (calibrationData_) block("c", *calibrationData_);
    block("b", "TAVON-RELIK Protokoll");
    // A memory-image dump of old firmware has an empty line after the header, which the
    // parser requires; the transfer trims it off the protocol text, so it is put back here.
    if (hasMemoryImageFormat() && protocolData_ && protocolData_->compare(0, 2, kLineEnd) != 0)
        text += kLineEnd;
    if (protocolData_) text += *protocolData_;
    return text;
}

bool TRProtocol::hasMemoryImageFormat() const {
    if (!info_ || !info_->firmwareVersion()) return false;
    // Read like the parser reads it: single precision, widened, and with the device's decimal
    // point whatever the user's locale says (a comma there would read 6.84 as 6).
    const std::string& text = *info_->firmwareVersion();
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    float firmware = 0;
    if (std::from_chars(begin, end, firmware).ec != std::errc()) return false;
    return static_cast<double>(firmware) < 6.0055;
}

std::optional<Date> TRProtocol::dateFromComponentDictionary(const record::NewTime& time) const {
    // The fields are the device clock's reading and `offset` the computer's offset at that
    // moment, so the reading is taken as local time at that fixed offset, never re-zoned.
    return trdate::fromFields(time.year, time.month, time.day, time.hour, time.minute, time.second,
                              time.offset);
}

namespace {

// The events walk, one record at a time: the running date that time stamps set and intervals
// advance, and the flags and calibration set that wait for the next interval.
class EventWalk {
public:
    explicit EventWalk(const TRProtocol& protocol)
        : protocol_(protocol), events_(std::make_shared<std::vector<TRProtocolEvent>>()) {}

    void reserve(std::size_t intervals) { events_->reserve(intervals); }

    void add(const EventRecord& entry) {
        std::visit(
            [&](const auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, record::NewTime>) {
                    // A stamp that forms no date puts the walk back to having none; the flags
                    // already pending wait for the next usable stamp.
                    if (hasRunningDate_) flags_.dateChanged = true;
                    const std::optional<Date> date = protocol_.dateFromComponentDictionary(r);
                    hasRunningDate_ = date.has_value();
                    if (date) runningDate_ = *date;
                    return;
                }
                // Until a time stamp forms a date nothing can be placed in time, so everything
                // before it is dropped, flags and calibration-set changes included.
                if (!hasRunningDate_) return;
                if constexpr (std::is_same_v<R, record::NewInterval>) {
                    flags_.newInterval = true;
                } else if constexpr (std::is_same_v<R, record::TruncatedInterval>) {
                    flags_.incompleteInterval = true;
                } else if constexpr (std::is_same_v<R, record::Overflow>) {
                    flags_.overflow = true;
                } else if constexpr (std::is_same_v<R, record::DoseAlarm>) {
                    flags_.doseAlarm = true;
                } else if constexpr (std::is_same_v<R, record::DoseRateAlarm>) {
                    flags_.doseRateAlarm = true;
                } else if constexpr (std::is_same_v<R, record::NewCds>) {
                    cds_ = r.cds;
                    hasCds_ = true;
                    flags_.cdsChanged = true;
                } else if constexpr (std::is_same_v<R, record::Pulses>) {
                    // The running date moves only by logged intervals.
                    const Date newDate = trdate::addSeconds(runningDate_, r.interval);
                    events_->emplace_back(
                        newDate, r.pulses, r.doseRate, r.interval,
                        hasCds_ ? std::optional<std::uint8_t>(cds_) : std::nullopt, flags_);
                    flags_ = {};
                    runningDate_ = newDate;
                } else {
                    TRLogWarn("unexpected event: %s", describeRecord(entry).c_str());
                }
            },
            entry);
    }

    TRProtocolEventList finish() { return std::move(events_); }

private:
    const TRProtocol& protocol_;
    std::shared_ptr<std::vector<TRProtocolEvent>> events_;
    // Plain values with their own flags: the optimiser cannot see through an optional here and
    // warns of a read before any write.
    Date runningDate_{};
    bool hasRunningDate_ = false;
    std::uint8_t cds_ = 0;
    bool hasCds_ = false;
    TRProtocolEvent::Flags flags_;
};

}  // namespace

TRProtocolEventList TRProtocol::protocolEventsError(Error* error) const {
    // The records go straight into the walk as the parser makes them: a full protocol's record
    // list would cost more memory than its events.
    EventWalk walk(*this);
    RecordSink sink;
    sink.context = &walk;
    sink.hint = [](void* context, std::size_t intervals) {
        static_cast<EventWalk*>(context)->reserve(intervals);
    };
    sink.record = [](void* context, const EventRecord& record) {
        static_cast<EventWalk*>(context)->add(record);
    };
    // A file's text is handed over as it stands: copying a full dump on every call costs more
    // than the walk itself.
    const bool parsed = deviceDumpString_ ? parseProtocolInto(*deviceDumpString_, sink, error)
                                          : parseProtocolInto(parserInput(), sink, error);
    if (!parsed) return nullptr;
    return walk.finish();
}

TRProtocolEventList TRProtocol::eventsFromRecords(const std::vector<EventRecord>& records) const {
    std::size_t intervals = 0;
    for (const EventRecord& entry : records)
        intervals += std::holds_alternative<record::Pulses>(entry);
    EventWalk walk(*this);
    walk.reserve(intervals);
    for (const EventRecord& entry : records) walk.add(entry);
    return walk.finish();
}
