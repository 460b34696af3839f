/*
 * Ignores SIGXFSZ, so writes past a file-size limit fail with an error instead of ending the
 * process.
 */
#include "ProcessSetup.h"

#include <csignal>

namespace platform {

void setUpProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace platform
