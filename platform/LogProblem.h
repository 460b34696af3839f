#pragma once

#include <string>

namespace trlog {

// The logging outputs' own complaints (a file that cannot be made or written). They go to the
// system's log directly, never through the facade, and nobody waits for them.
void reportLogProblem(const std::string& text);

}  // namespace trlog
