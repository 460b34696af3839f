/*
 * Turns protocol events into the reader's text form and hands out per-event pointers.
 * stringRepresentation writes one line per set flag and always ends with a pulse line, dating
 * lines through formatDate in local time and printing the dose rate through sixDecimals;
 * appendFormat adds each printf-style piece. eventPointers turns one shared list into pointers
 * that each keep that list alive.
 */
#include "TRProtocolEvent.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "TRDateArithmetic.h"

namespace {

// "dd.MM.yyyy  HH:mm:ss" in the computer's current time zone.
std::string formatDate(Date date) {
    // Fractions of a second are dropped first, so 12:00:00.9 prints as 12:00:00.
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm tm{};
    // The placeholder keeps the date column's width when conversion fails.
    if (!localtime_r(&t, &tm)) return "??.??.????  ??:??:??";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d  %02d:%02d:%02d", tm.tm_mday,
                  tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// "%1.6f", but with a decimal point in every locale: the application runs in the user's
// locale, whose separator may be a comma, and this text is not localized.
std::string sixDecimals(float value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return "?";
    return std::string(buffer, result.ptr);
}

void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    // vsnprintf answers the full length it wanted, so text beyond 255 characters is cut to what
    // the buffer holds; a failure or empty result appends nothing.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0)
        out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace

std::vector<std::shared_ptr<const TRProtocolEvent>> eventPointers(const TRProtocolEventList& list) {
    std::vector<std::shared_ptr<const TRProtocolEvent>> pointers;
    // A null list gives an empty vector.
    if (!list) return pointers;
    pointers.reserve(list->size());
    // The aliasing constructor shares the list's ownership while pointing at one element.
    for (const TRProtocolEvent& event : *list) pointers.emplace_back(list, &event);
    return pointers;
}

Date TRProtocolEvent::endDate() const {
    return trdate::addSeconds(startDate_, duration_);
}

std::string TRProtocolEvent::stringRepresentation() const {
    std::string out;
    const std::string start = formatDate(startDate_);
    if (dateChanged())
        appendFormat(out, "%s  New timestamp\n",
                     formatDate(trdate::addSeconds(startDate_, -std::int64_t{duration_})).c_str());
    if (incompleteInterval())
        appendFormat(out, "%s  OOB protocol interval of %" PRIu32 " sec\n", start.c_str(),
                     duration_);
    if (newInterval())
        appendFormat(out, "                      Protocol interval now %" PRIu32 " sec\n",
                     duration_);
    if (overflow()) out += "\t\t      dH/dt overflowed\n";
    if (doseAlarm()) out += "\t\t      H alarm fired\n";
    if (doseRateAlarm()) out += "\t\t      dH/dt alarm fired\n";
    // NaN is spelled out here rather than left to sixDecimals.
    if (std::isnan(doseRate_))
        appendFormat(out, "%s  %" PRIu64 " pulses in %" PRIu32 "s, dH/dt = NaN\n", start.c_str(),
                     pulses_, duration_);
    else
        appendFormat(out, "%s  %" PRIu64 " pulses in %" PRIu32 "s, dH/dt = %s uSv/h\n",
                     start.c_str(), pulses_, duration_, sixDecimals(doseRate_).c_str());
    return out;
}
