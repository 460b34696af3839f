#pragma once

#include <optional>
#include <string>

#include "Log.h"

namespace trlog {

// Turns a message into the text an output writes, or drops it (no value). This default one
// answers the bare message text: no time stamp, level, file, function or line.
class LogFormatter {
public:
    virtual ~LogFormatter() = default;
    virtual std::optional<std::string> formatLogMessage(const Message& message) const;
};

// The text as a line of a log file: a line feed is added only when the text lacks one.
std::string logLine(std::string text);

}  // namespace trlog
