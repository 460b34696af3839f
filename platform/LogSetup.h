#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "LogFileOutput.h"
#include "LogSystemOutput.h"

namespace trlog {

// The folder of the log files: $XDG_STATE_HOME/<process name>/ (~/.local/state/<process name>/
// when the variable is unset or not absolute). It is made when the first file is.
std::string processName();
std::filesystem::path defaultLogFolder(const std::string& name = processName());

struct LoggingOptions {
    // Names the application log's files; the process name when empty.
    std::string applicationId;
    // Where both log files lie; defaultLogFolder() when empty.
    std::filesystem::path folder;
    // The system-log output; SystemLogOutput::sharedInstance() when null.
    std::shared_ptr<SystemLogOutput> systemLog;
    // Tells the file outputs the time; the system clock when empty.
    FileOutput::Clock clock;
};

struct Loggers {
    std::shared_ptr<SystemLogOutput> systemLogger;
    // The application log: every level, every context but the device traffic.
    std::shared_ptr<FileOutput> fileLogger;
    // The device-traffic log: the device traffic only. Roll it when the USB device goes away.
    std::shared_ptr<FileOutput> deviceFileLogger;
};

// Adds the three outputs and starts the capture at every level. Call once at launch, before the
// first message; stop the capture (stopCapture()) at termination.
Loggers setupLogging(const LoggingOptions& options = {});

}  // namespace trlog
