#pragma once

#include "LogFileManager.h"

// The naming policy of the device-traffic log: "device.log", then "device 2.log", "device 3.log",
// ...; every file of the folder whose name begins with "device" belongs to it.
class TRDeviceLogFileManager : public trlog::LogFileManager {
public:
    explicit TRDeviceLogFileManager(std::filesystem::path logsDirectory);
    std::string newLogFileName(trlog::TimePoint now) const override;
    bool isLogFile(const std::string& fileName) const override;
};
