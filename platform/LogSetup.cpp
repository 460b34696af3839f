/*
 * Builds the process's three outputs. The system log takes warnings and above, and the capture is
 * set to debug. The application file keeps seven daily files and filters out device traffic. The
 * device file keeps five files and uses its own formatter. Each output is configured fully before
 * addSink registers it.
 */
#include "LogSetup.h"

#include <cerrno>
#include <cstdlib>

#include "LogCapture.h"
#include "LogContextFilterFormatter.h"
#include "TRDeviceFileFormatter.h"
#include "TRDeviceLogFileManager.h"

namespace trlog {

std::string processName() {
    const char* name = program_invocation_short_name;
    // program_invocation_short_name is a GNU extension; the fixed name covers a null or empty
    // value.
    return name && *name ? name : "tavonrelik-reader";
}

std::filesystem::path defaultLogFolder(const std::string& name) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value such as "state" is ignored, and so is an empty one.
    if (state && *state == '/') return std::filesystem::path(state) / name;
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, the result is /tmp/.local/state/<name>.
    return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state" / name;
}

Loggers setupLogging(const LoggingOptions& options) {
    const std::string applicationId =
        options.applicationId.empty() ? processName() : options.applicationId;
    const std::filesystem::path folder =
        options.folder.empty() ? defaultLogFolder() : options.folder;
    Loggers loggers;

    auto contextFilter = std::make_shared<ContextFilterFormatter>();
    contextFilter->addToBlacklist(ContextDeviceTraffic);

    loggers.systemLogger =
        options.systemLog ? options.systemLog : SystemLogOutput::sharedInstance();
    // Only warnings and errors reach the system log from here. Messages that return through the
    // capture are skipped in SystemLogOutput::write.
    addSink(loggers.systemLogger, Level::Warning);

    setCaptureLevel(Level::Debug);
    startCapture();

    // Both file outputs share the folder; each manager's naming rule tells its files apart.
    auto appFiles = std::make_shared<LogFileManager>(folder, applicationId);
    appFiles->setMaximumNumberOfLogFiles(7);
    loggers.fileLogger = std::make_shared<FileOutput>(appFiles, options.clock);
    loggers.fileLogger->setRollingFrequency(std::chrono::seconds(86400));
    loggers.fileLogger->setLogFormatter(contextFilter);
    addSink(loggers.fileLogger);

    auto deviceFiles = std::make_shared<TRDeviceLogFileManager>(folder);
    deviceFiles->setMaximumNumberOfLogFiles(5);
    // The device output keeps the default roll interval and size limit.
    loggers.deviceFileLogger = std::make_shared<FileOutput>(deviceFiles, options.clock);
    loggers.deviceFileLogger->setLogFormatter(TRDeviceFileFormatter::deviceLogFormatter());
    // No file is open yet: the request changes nothing, and the start rule decides.
    loggers.deviceFileLogger->rollLogFile();
    addSink(loggers.deviceFileLogger);

    return loggers;
}

}  // namespace trlog
