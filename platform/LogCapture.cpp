// The syslog(3) functions below replace the C library's for the whole process; they must not be
// the fortified inline wrappers of <syslog.h>.
#undef _FORTIFY_SOURCE

#include "LogCapture.h"

#include <dlfcn.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace trlog {
namespace {

// Off by default: nothing is taken until startCapture.
std::atomic<bool> capturing{false};
std::atomic<int> capturedLevel{static_cast<int>(Level::Debug)};

// A syslog call made while a captured message is handed in (a sink complaining) is not taken.
thread_local bool handingIn = false;

}  // namespace

void startCapture() {
    capturing = true;
}
void stopCapture() {
    capturing = false;
}
bool isCapturing() {
    return capturing;
}
void setCaptureLevel(Level level) {
    capturedLevel = static_cast<int>(level);
}
Level captureLevel() {
    return static_cast<Level>(capturedLevel.load());
}

// Every check must pass: capture on, the level within both the capture level and the facade's
// level, and the caller neither inside an output nor already handing in; false tells the caller
// nothing was logged.
bool captureMessage(Level level, std::string_view text) {
    if (!capturing || static_cast<int>(level) > capturedLevel || !admits(level) || insideOutput() ||
        handingIn)
        return false;
    handingIn = true;
    // The captured flag tells the system-log output that the text is already in the system log.
    logText(level, ContextDefault, std::string(text), true);
    handingIn = false;
    return true;
}

Level levelForSyslogPriority(int priority) {
    // LOG_PRI strips the facility: LOG_USER | LOG_CRIT gives LOG_CRIT, an error; LOG_NOTICE,
    // between warning and debug, falls to Info.
    const int severity = LOG_PRI(priority);
    if (severity <= LOG_ERR) return Level::Error;
    if (severity == LOG_WARNING) return Level::Warning;
    if (severity == LOG_DEBUG) return Level::Debug;
    return Level::Info;
}

}  // namespace trlog

namespace {

using VSyslog = void (*)(int, const char*, va_list);
using VSyslogChk = void (*)(int, int, const char*, va_list);

VSyslog libcVsyslog() {
    // RTLD_NEXT finds the next definition after this object in lookup order, the C library's own;
    // it is looked up once and may be null.
    static const auto function = reinterpret_cast<VSyslog>(dlsym(RTLD_NEXT, "vsyslog"));
    return function;
}

VSyslogChk libcVsyslogChk() {
    static const auto function = reinterpret_cast<VSyslogChk>(dlsym(RTLD_NEXT, "__vsyslog_chk"));
    return function;
}

void capture(int priority, const char* format, va_list args) {
    if (!trlog::isCapturing() || !format) return;
    // Messages the process's log mask keeps out of the system log do not come back either.
    if (!(LOG_MASK(LOG_PRI(priority)) & setlogmask(0))) return;
    const int savedErrno = errno;  // for %m, here and in the C library's call after this one
    va_list copy;
    va_copy(copy, args);
    // Most messages fit this stack buffer; a longer one is formatted a second time into a string
    // of the exact length.
    char buffer[1024];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    std::string text;
    if (length >= static_cast<int>(sizeof buffer)) {
        // The first pass may have changed errno, so it is restored before %m is expanded again.
        errno = savedErrno;
        text.resize(static_cast<std::size_t>(length));
        va_copy(copy, args);
        std::vsnprintf(text.data(), text.size() + 1, format, copy);
        va_end(copy);
    } else if (length > 0) {
        text.assign(buffer, static_cast<std::size_t>(length));
    }
    trlog::captureMessage(trlog::levelForSyslogPriority(priority), text);
    errno = savedErrno;
}

void forward(int priority, int flag, const char* format, va_list args) {
    // A non-negative flag means the call came through a fortified entry, passed on to the C
    // library's fortified function when found, else to its plain vsyslog.
    if (flag >= 0 && libcVsyslogChk()) {
        libcVsyslogChk()(priority, flag, format, args);
    } else if (libcVsyslog()) {
        libcVsyslog()(priority, format, args);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void vsyslog(int priority, const char* format,
                                                    va_list args) {
    // capture reads only copies of args, so args is still unread when forward passes it on.
    capture(priority, format, args);
    forward(priority, -1, format, args);
}

__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Goes through this file's vsyslog, so plain syslog calls are captured as well.
    vsyslog(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int flag,
                                                          const char* format, va_list args) {
    capture(priority, format, args);
    forward(priority, flag, format, args);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int flag, const char* format,
                                                         ...) {
    va_list args;
    va_start(args, format);
    __vsyslog_chk(priority, flag, format, args);
    va_end(args);
}

}  // extern "C"
