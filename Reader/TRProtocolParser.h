#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The event records of a protocol, one kind each, in log order.
namespace record {

// The device clock's reading as calendar fields (taken as UTC), with the computer's local
// offset from UTC and zone abbreviation at that instant.
struct NewTime {
    std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t offset = 0;  // seconds east of UTC
    std::string timezone;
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

// Parses one version line (already trimmed). Answers the info with "protocol_length" set, or
// nothing and, when `error` is given, an error of TRProtocolParserErrorDomain with code 1.
std::optional<ParserInfo> parseVersion(const std::string& versionLine, Error* error = nullptr);

// Parses a whole dump text into its event records (possibly none), or nothing and an error.
// `info`, when given, receives the device information gathered on the way, as far as the parse
// got (nobody else reads it; tests and diagnostics do).
std::optional<std::vector<EventRecord>> parseProtocol(const std::string& dumpText,
                                                      Error* error = nullptr,
                                                      ParserInfo* info = nullptr);
