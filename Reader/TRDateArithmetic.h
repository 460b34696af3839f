#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "Date.h"

// Date arithmetic that cannot overflow: a Date counts nanoseconds, which covers only a few
// centuries around 1970, while protocol intervals and time stamps come from device memory.
namespace trdate {

// The date plus (or minus) whole seconds, held at the ends of the representable range.
inline Date addSeconds(Date date, std::int64_t seconds) {
    using Rep = Date::duration::rep;
    constexpr Rep perSecond =
        std::chrono::duration_cast<Date::duration>(std::chrono::seconds(1)).count();
    Rep delta = 0, sum = 0;
    if (__builtin_mul_overflow(seconds, perSecond, &delta) ||
        __builtin_add_overflow(date.time_since_epoch().count(), delta, &sum))
        return seconds > 0 ? Date::max() : Date::min();
    return Date(Date::duration(sum));
}

// Days from 1970-01-01 to the given proleptic Gregorian date; the month may lie outside 1..12
// and the day outside the month, both carried into the neighbouring months and years.
inline std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Carry the month into the year first so that the civil algorithm sees 1..12.
    const std::int64_t m0 = month - 1;
    const std::int64_t carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);  // floor(m0 / 12)
    year += carry;
    const std::int64_t m = m0 - 12 * carry + 1;
    year -= m <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + (day - 1);
}

// The moment at which a clock running `offsetSeconds` east of UTC shows the given reading;
// nothing when that moment lies outside what a Date can hold.
inline std::optional<Date> fromFields(std::int64_t year, std::int64_t month, std::int64_t day,
                                      std::int64_t hour, std::int64_t minute, std::int64_t second,
                                      std::int64_t offsetSeconds) {
    // Every input fits in 32 bits except the offset; keep the sum well inside 64 bits.
    if (offsetSeconds > (std::int64_t{1} << 40) || offsetSeconds < -(std::int64_t{1} << 40))
        return std::nullopt;
    const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 +
                                 minute * 60 + second - offsetSeconds;
    using Rep = Date::duration::rep;
    constexpr Rep perSecond =
        std::chrono::duration_cast<Date::duration>(std::chrono::seconds(1)).count();
    Rep ticks = 0;
    if (__builtin_mul_overflow(seconds, perSecond, &ticks)) return std::nullopt;
    return Date(Date::duration(ticks));
}

}  // namespace trdate
