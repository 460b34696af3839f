/*
 * The default formatter passes the message text through unchanged and never drops a message.
 * logLine makes sure the text ends in exactly one added line feed.
 */
#include "LogFormatter.h"

namespace trlog {

std::optional<std::string> LogFormatter::formatLogMessage(const Message& message) const {
    return message.text;
}

std::string logLine(std::string text) {
    // For example, "a" becomes "a\n", "" becomes "\n", and "a\n" stays as it is.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

}  // namespace trlog
