#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
                    std::optional<std::uint8_t> cds, Flags flags)
        : startDate_(startDate),
          pulses_(pulses),
          doseRate_(doseRate),
          duration_(duration),
          cds_(cds.value_or(0)),
          hasCds_(cds.has_value()),
          flags_(pack(flags)) {}

    // The log's running time after this interval, this interval's duration included.
    Date startDate() const { return startDate_; }
    Date endDate() const;
    std::uint64_t pulses() const { return pulses_; }
    std::optional<double> pulseRate() const { return std::nullopt; }  // never set
    float doseRate() const { return doseRate_; }                      // µSv/h; NaN: unknown
    std::uint32_t duration() const { return duration_; }              // seconds
    std::optional<std::uint8_t> cds() const {
        return hasCds_ ? std::optional<std::uint8_t>(cds_) : std::nullopt;
    }
    bool incompleteInterval() const { return flags_ & kIncompleteInterval; }
    bool newInterval() const { return flags_ & kNewInterval; }
    bool dateChanged() const { return flags_ & kDateChanged; }
    bool overflow() const { return flags_ & kOverflow; }
    bool doseAlarm() const { return flags_ & kDoseAlarm; }
    bool doseRateAlarm() const { return flags_ & kDoseRateAlarm; }
    bool cdsChanged() const { return flags_ & kCdsChanged; }
    Flags flags() const {
        return {incompleteInterval(), newInterval(),   dateChanged(), overflow(),
                doseAlarm(),          doseRateAlarm(), cdsChanged()};
    }

    std::string stringRepresentation() const;

private:
    // A full protocol has tens of thousands of events: they are kept in 32 bytes each.
    enum : std::uint8_t {
        kIncompleteInterval = 1,
        kNewInterval = 2,
        kDateChanged = 4,
        kOverflow = 8,
        kDoseAlarm = 16,
        kDoseRateAlarm = 32,
        kCdsChanged = 64,
    };
    static std::uint8_t pack(const Flags& f) {
        return std::uint8_t(
            (f.incompleteInterval ? kIncompleteInterval : 0) | (f.newInterval ? kNewInterval : 0) |
            (f.dateChanged ? kDateChanged : 0) | (f.overflow ? kOverflow : 0) |
            (f.doseAlarm ? kDoseAlarm : 0) | (f.doseRateAlarm ? kDoseRateAlarm : 0) |
            (f.cdsChanged ? kCdsChanged : 0));
    }

    Date startDate_;
    std::uint64_t pulses_;
    float doseRate_;
    std::uint32_t duration_;
    std::uint8_t cds_;
    bool hasCds_;
    std::uint8_t flags_;
};

// The events of one walk, in log order, in one block shared by every holder.
using TRProtocolEventList = std::shared_ptr<const std::vector<TRProtocolEvent>>;

// One pointer per event of the list, each keeping the whole block alive: for a reader that must
// hold the events in another order. Costs a reference count per event, which the list spares.
std::vector<std::shared_ptr<const TRProtocolEvent>> eventPointers(const TRProtocolEventList& list);
