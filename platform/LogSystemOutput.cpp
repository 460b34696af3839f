/*
 * Adapts messages to syslog(3) through a replaceable Writer. The shared instance calls ::syslog,
 * and tests can construct one with their own writer. write skips captured messages, formats the
 * text, trims one closing line feed and maps the level to a priority.
 */
#include "LogSystemOutput.h"

#include <syslog.h>

namespace trlog {

std::shared_ptr<SystemLogOutput> SystemLogOutput::sharedInstance() {
    // A function-local static, so it is created once, thread-safely, on first use and shared by
    // every caller.
    static const auto instance = std::make_shared<SystemLogOutput>(
        [](int priority, const std::string& text) { ::syslog(priority, "%s", text.c_str()); });
    return instance;
}

SystemLogOutput::SystemLogOutput(Writer writer) : writer_(std::move(writer)) {}

void SystemLogOutput::setLogFormatter(std::shared_ptr<const LogFormatter> formatter) {
    formatter_ = std::move(formatter);
}

int SystemLogOutput::priorityForLevel(Level level) {
    switch (level) {
        case Level::Error:
            return LOG_ERR;
        case Level::Warning:
            return LOG_WARNING;
        case Level::Info:
            return LOG_INFO;
        case Level::Debug:
            return LOG_DEBUG;
    }
    // Reached only for a value outside the four enumerators.
    return LOG_INFO;
}

void SystemLogOutput::write(const Message& message) {
    if (message.captured) return;
    std::optional<std::string> text = formatter_ ? formatter_->formatLogMessage(message)
                                                 : LogFormatter().formatLogMessage(message);
    if (!text) return;
    // The system log keeps records, not lines: a closing line feed would only show as noise.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    writer_(priorityForLevel(message.level), *text);
}

}  // namespace trlog
