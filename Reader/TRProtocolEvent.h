#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Date.h"

// One logged interval of a protocol. Made only by TRProtocol::protocolEventsError.
class TRProtocolEvent {
public:
    struct Flags {
        bool incompleteInterval = false;
        bool newInterval = false;
        bool dateChanged = false;
        bool overflow = false;
        bool doseAlarm = false;
        bool doseRateAlarm = false;
        bool cdsChanged = false;
        bool operator==(const Flags&) const = default;
    };

    TRProtocolEvent(Date startDate, std::uint64_t pulses, float doseRate, std::uint32_t duration,
                    std::optional<std::uint8_t> cds, Flags flags);

    // The log's running time after this interval, this interval's duration included.
    Date startDate() const { return startDate_; }
    Date endDate() const;
    std::uint64_t pulses() const { return pulses_; }
    std::optional<double> pulseRate() const { return std::nullopt; }  // never set
    float doseRate() const { return doseRate_; }                       // µSv/h; NaN: unknown
    std::uint32_t duration() const { return duration_; }               // seconds
    std::optional<std::uint8_t> cds() const { return cds_; }
    bool incompleteInterval() const { return flags_.incompleteInterval; }
    bool newInterval() const { return flags_.newInterval; }
    bool dateChanged() const { return flags_.dateChanged; }
    bool overflow() const { return flags_.overflow; }
    bool doseAlarm() const { return flags_.doseAlarm; }
    bool doseRateAlarm() const { return flags_.doseRateAlarm; }
    bool cdsChanged() const { return flags_.cdsChanged; }
    const Flags& flags() const { return flags_; }

    std::string stringRepresentation() const;

private:
    Date startDate_;
    std::uint64_t pulses_;
    float doseRate_;
    std::uint32_t duration_;
    std::optional<std::uint8_t> cds_;
    Flags flags_;
};
