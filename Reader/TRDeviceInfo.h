#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Date.h"

// What the dosimeter's version line tells. Immutable once made; shared by reference.
class TRDeviceInfo {
public:
    // Nothing when the line does not parse as a version line.
    static std::shared_ptr<TRDeviceInfo> initWithVersionString(const std::string& line);

    const std::string& versionString() const { return versionString_; }
    const std::optional<std::string>& firmwareVersion() const { return firmwareVersion_; }
    const std::optional<std::string>& serialNumber() const { return serialNumber_; }
    const std::optional<std::string>& dateString() const { return dateString_; }
    const std::optional<std::string>& timeString() const { return timeString_; }
    const std::optional<std::string>& name() const { return name_; }  // never set
    std::uint16_t protocolLength() const { return protocolLength_; }
    // The device clock, read in the computer's time zone; nothing when the texts form no date.
    std::optional<Date> date() const;
    const std::optional<std::string>& features() const { return features_; }
    bool hasOnline() const { return hasOnline_; }
    bool hasAlert() const { return hasAlert_; }

private:
    TRDeviceInfo() = default;

    std::string versionString_;
    std::optional<std::string> firmwareVersion_;
    std::optional<std::string> serialNumber_;
    std::optional<std::string> dateString_;
    std::optional<std::string> timeString_;
    std::optional<std::string> name_;
    std::uint16_t protocolLength_ = 0;
    std::optional<std::string> features_;
    bool hasOnline_ = false;
    bool hasAlert_ = false;
};
