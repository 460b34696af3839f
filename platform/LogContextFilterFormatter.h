#pragma once

#include <mutex>
#include <set>

#include "LogFormatter.h"

namespace trlog {

// Drops the messages of the listed contexts and passes the text of all others unchanged.
class ContextFilterFormatter : public LogFormatter {
public:
    void addToBlacklist(int context);
    void removeFromBlacklist(int context);
    std::optional<std::string> formatLogMessage(const Message& message) const override;

private:
    mutable std::mutex mutex_;
    std::set<int> blacklist_;
};

}  // namespace trlog
