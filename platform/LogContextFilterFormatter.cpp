/*
 * Guards the context list with a mutex shared by the changes and the lookup; a listed context
 * yields no text, any other gets LogFormatter's formatting.
 */
#include "LogContextFilterFormatter.h"

namespace trlog {

void ContextFilterFormatter::addToBlacklist(int context) {
    std::lock_guard lock(mutex_);
    blacklist_.insert(context);
}

void ContextFilterFormatter::removeFromBlacklist(int context) {
    std::lock_guard lock(mutex_);
    blacklist_.erase(context);
}

std::optional<std::string> ContextFilterFormatter::formatLogMessage(const Message& message) const {
    std::lock_guard lock(mutex_);
    if (blacklist_.contains(message.context)) return std::nullopt;
    return LogFormatter::formatLogMessage(message);
}

}  // namespace trlog
