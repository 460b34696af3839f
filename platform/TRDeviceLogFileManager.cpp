/*
 * Gives each new log file the same name, "device.log", whatever the time, and claims every entry
 * whose name starts with "device".
 */
#include "TRDeviceLogFileManager.h"

TRDeviceLogFileManager::TRDeviceLogFileManager(std::filesystem::path logsDirectory)
    : LogFileManager(std::move(logsDirectory), "device") {}

std::string TRDeviceLogFileManager::newLogFileName(trlog::TimePoint) const {
    return "device.log";
}

bool TRDeviceLogFileManager::isLogFile(const std::string& fileName) const {
    return fileName.starts_with("device");
}
