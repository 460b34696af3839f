#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Log.h"
#include "LogFormatter.h"

namespace trlog {

// The system log (syslog(3)): the bare message text at the message's level. Messages that came
// back through the capture are already there and are not written again.
class SystemLogOutput : public Sink {
public:
    // Where the text goes, with a syslog(3) priority; a seam for tests.
    using Writer = std::function<void(int priority, const std::string& text)>;

    // The one that writes to syslog(3).
    static std::shared_ptr<SystemLogOutput> sharedInstance();

    explicit SystemLogOutput(Writer writer);

    // Without a formatter the bare message text is written. Set it before the output is added.
    void setLogFormatter(std::shared_ptr<const LogFormatter> formatter);
    void write(const Message& message) override;

    static int priorityForLevel(Level level);

private:
    Writer writer_;
    std::shared_ptr<const LogFormatter> formatter_;
};

}  // namespace trlog
