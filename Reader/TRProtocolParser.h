#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Error.h"

// Errors of the protocol parser: code 1, the parser's message as localized description.
extern const char* const TRProtocolParserErrorDomain;

// The device information the parser gathers; absent entries were not set by the input.
struct ParserInfo {
    std::optional<std::string> sw_version;
    std::optional<std::string> fw_version;
    std::optional<std::string> fw_tube;
    std::optional<std::string> type;
    std::optional<std::string> features;
    std::optional<std::string> serial_number;
    std::optional<std::string> date;
    std::optional<std::string> time;
    std::optional<std::string> hw_info;
    std::optional<std::string> statc;
    std::optional<std::uint16_t> valid_bytes;
    std::optional<std::uint16_t> protocol_length;
};

// The event records of a protocol, one kind each, in log order. They copy as plain bytes: a
// full protocol has tens of thousands of them.
namespace record {

// A time zone's abbreviation held inline. The zone database's abbreviations have at most six
// characters; a longer one from a hand-written TZ text is cut at 15.
class ZoneName {
public:
    static constexpr std::size_t kCapacity = 15;
    ZoneName() = default;
    ZoneName(std::string_view text) {
        length_ = static_cast<std::uint8_t>(text.size() < kCapacity ? text.size() : kCapacity);
        std::memcpy(text_, text.data(), length_);
    }
    ZoneName(const char* text) : ZoneName(std::string_view(text ? text : "")) {}
    ZoneName(const std::string& text) : ZoneName(std::string_view(text)) {}

    std::string_view view() const { return {text_, length_}; }
    operator std::string_view() const { return view(); }
    explicit operator std::string() const { return std::string(view()); }

    bool operator==(const ZoneName& other) const { return view() == other.view(); }
    bool operator==(std::string_view other) const { return view() == other; }
    bool operator==(const char* other) const { return view() == std::string_view(other); }
    bool operator==(const std::string& other) const { return view() == other; }

private:
    char text_[kCapacity] = {};
    std::uint8_t length_ = 0;
};

// The device clock's reading as calendar fields (taken as UTC), with the computer's local
// offset from UTC and zone abbreviation at that instant.
struct NewTime {
    std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t offset = 0;  // seconds east of UTC
    ZoneName timezone;
    bool operator==(const NewTime&) const = default;
};
struct NewInterval {
    std::uint32_t seconds = 0;
    bool operator==(const NewInterval&) const = default;
};
struct TruncatedInterval {
    std::uint32_t seconds = 0;
    bool operator==(const TruncatedInterval&) const = default;
};
struct Overflow {
    bool operator==(const Overflow&) const = default;
};
struct DoseAlarm {
    bool operator==(const DoseAlarm&) const = default;
};
struct DoseRateAlarm {
    bool operator==(const DoseRateAlarm&) const = default;
};
struct NewCds {
    std::uint8_t cds = 0;
    bool operator==(const NewCds&) const = default;
};
// One logged interval. doseRate is NaN when it cannot be computed.
struct Pulses {
    std::uint64_t pulses = 0;
    std::uint32_t interval = 0;
    float doseRate = 0;
};

}  // namespace record

using EventRecord =
    std::variant<record::NewTime, record::NewInterval, record::TruncatedInterval, record::Overflow,
                 record::DoseAlarm, record::DoseRateAlarm, record::NewCds, record::Pulses>;
static_assert(std::is_trivially_copyable_v<EventRecord>);

// Parses one version line (already trimmed). Answers the info with "protocol_length" set, or
// nothing and, when `error` is given, an error of TRProtocolParserErrorDomain with code 1.
std::optional<ParserInfo> parseVersion(const std::string& versionLine, Error* error = nullptr);

// Parses a whole dump text into its event records (possibly none), or nothing and an error.
// `info`, when given, receives the device information gathered on the way, as far as the parse
// got (nobody else reads it; tests and diagnostics do).
std::optional<std::vector<EventRecord>> parseProtocol(const std::string& dumpText,
                                                      Error* error = nullptr,
                                                      ParserInfo* info = nullptr);

// The same parse, handing each record to `sink` as soon as it is complete instead of keeping
// them: for a reader that needs each record once. The records are those parseProtocol gives, in
// the same order; on failure some may have been handed over before the answer false. `hint`
// receives, before the protocol's records, an upper bound of the pulse records among them.
// The sink runs while the parser's lock is held: it must not call into the parser.
struct RecordSink {
    void* context = nullptr;
    void (*hint)(void* context, std::size_t maximumRecords) = nullptr;
    void (*record)(void* context, const EventRecord& record) = nullptr;
};
bool parseProtocolInto(const std::string& dumpText, const RecordSink& sink, Error* error = nullptr);
