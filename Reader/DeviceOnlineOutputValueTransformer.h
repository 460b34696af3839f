#pragma once

#include <mutex>
#include <optional>
#include <string>

// Turns one online-mode line of the dosimeter ("0,12 uSv", "10,0mrem") into a number in micro
// units of sievert, and remembers the unit in which the device wrote it.
class DeviceOnlineOutputValueTransformer {
public:
    DeviceOnlineOutputValueTransformer() = default;

    // For no line: 0, leaving `unit` alone. For a line without a reading: none, `unit` none.
    std::optional<double> transformedValue(const std::optional<std::string>& line);
    // "Sv", "rem" or none: the unit of the last line transformed.
    std::optional<std::string> unit() const;

    // The number part as the device writes it: digits, a decimal comma, digits, either run
    // possibly empty but not both; no thousands separators.
    static std::optional<double> parseNumber(const std::string& text);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> unit_;
};
