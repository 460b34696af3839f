#pragma once

#include <string_view>

#include "Log.h"

// The capture: messages that this process writes to the system log by other roads than the
// system-log output come back into the facade as messages of context 0 with their own level,
// marked as captured so that the system-log output does not write them a second time.
//
// Two roads lead in. The process's own syslog(3) calls, from any library: this library defines
// syslog, vsyslog and their fortified variants, and the executable exports them (see
// cmake/logging.cmake), so the dynamic linker binds every caller in the process to them; they
// hand the text to the capture and then to the C library's own function, found with
// dlsym(RTLD_NEXT). What the outputs themselves write to the system log (the system-log output,
// the outputs' complaints) runs inside an output and is never taken. The second road is
// captureMessage(), through which the application hands in the toolkit's own messages from its
// message handler.
namespace trlog {

void startCapture();
void stopCapture();
bool isCapturing();

// The least important level taken (Debug: every level). Every level by default.
void setCaptureLevel(Level level);
Level captureLevel();

// Hands in one message; true when it was taken (the capture runs, admits its level, and the
// call does not come from inside an output).
bool captureMessage(Level level, std::string_view text);

// LOG_EMERG to LOG_ERR are errors, LOG_WARNING a warning, LOG_NOTICE and LOG_INFO infos,
// LOG_DEBUG a debug message. The facility bits are ignored.
Level levelForSyslogPriority(int priority);

}  // namespace trlog
