/*
 * Sends the outputs' own problems to syslog as warnings.
 */
#include "LogProblem.h"

#include <syslog.h>

namespace trlog {

// "%s" keeps any percent sign in the text literal.
void reportLogProblem(const std::string& text) {
    ::syslog(LOG_WARNING, "%s", text.c_str());
}

}  // namespace trlog
