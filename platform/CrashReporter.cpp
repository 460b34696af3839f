/*
 * Installs, once, a handler for five fatal signals that writes a plain-text crash report and then
 * lets the signal end the process. start() validates the secret, copies the folder, version and
 * secret into fixed static buffers and sets up an alternate stack before any handler is
 * registered, so the handler reads only those buffers. The handler builds the report path with
 * Writer in buffer mode, then writes the report with Writer in file-descriptor mode, using
 * writeDate and civilFromDays for the UTC time stamp.
 */
#include "CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace platform::crash {
namespace {

// Everything the handler needs is prepared at start: inside the handler only async-signal-safe
// calls are made (open, write, close, time, getpid, sigaction, raise; backtrace is loaded at
// start so that its first use does not allocate).
char folder[4096];
char version[256];
// Sized for the 36-character secret plus its terminator; the handler prints it after
// "Application:".
char secretText[40];
std::atomic<bool> installed{false};
char alternateStack[64 * 1024];

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Writes to a file descriptor, or into a buffer when one is given.
struct Writer {
    int fd = -1;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;

    void text(const char* s) {
        std::size_t n = std::strlen(s);
        // Buffer mode truncates instead of overflowing and always keeps a terminator, so capacity
        // must be at least one.
        if (buffer) {
            while (n-- > 0 && length + 1 < capacity) buffer[length++] = *s++;
            buffer[length] = 0;
            return;
        }
        while (n > 0) {
            ssize_t w = ::write(fd, s, n);
            // On a failed or zero-length write the rest of the text is dropped; nothing is
            // retried.
            if (w <= 0) return;
            s += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void number(long long value, int width = 0) {
        char digits[24];
        int i = 0;
        bool negative = value < 0;
        // Negating in unsigned arithmetic keeps the most negative value from overflowing.
        unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
        do {
            digits[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && i < 20);
        while (i < width && i < 20) digits[i++] = '0';
        char out[26];
        int o = 0;
        if (negative) out[o++] = '-';
        while (i > 0) out[o++] = digits[--i];
        out[o] = 0;
        text(out);
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library's time
// functions, which are not safe inside a signal handler.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    // Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1 and year
    // 1969 + 1, so 1970-01-01.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

void writeDate(Writer& w, time_t t, bool forFileName) {
    long long days = static_cast<long long>(t) / 86400;
    long long secs = static_cast<long long>(t) % 86400;
    // Division truncates toward zero, so t = -1 gives days 0 and secs -1; this shifts it to
    // 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    w.number(y, 4);
    w.text("-");
    w.number(m, 2);
    w.text("-");
    w.number(d, 2);
    // Colons and a space are replaced in file names, giving "2024-05-06--07-08-09" style text.
    w.text(forFileName ? "--" : " ");
    w.number(secs / 3600, 2);
    w.text(forFileName ? "-" : ":");
    w.number(secs / 60 % 60, 2);
    w.text(forFileName ? "-" : ":");
    w.number(secs % 60, 2);
    if (!forFileName) w.text(" UTC");
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void handler(int sig) {
    time_t now = time(nullptr);
    // The extra 64 bytes hold "/crash ", the date, the pid and ".txt"; a longer folder would be
    // truncated by Writer.
    char path[sizeof folder + 64];
    Writer name{-1, path, sizeof path, 0};
    name.text(folder);
    name.text("/crash ");
    writeDate(name, now, true);
    name.text(" ");
    name.number(getpid());
    name.text(".txt");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Writer w{fd, nullptr, 0, 0};
        w.text("Crash report\nSignal: ");
        w.number(sig);
        w.text(" (");
        w.text(signalName(sig));
        w.text(")\nTime: ");
        writeDate(w, now, false);
        w.text("\nVersion: ");
        w.text(version);
        w.text("\nApplication: ");
        w.text(secretText);
        w.text("\nBacktrace:\n");
        void* frames[64];
        int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }
    // The handler was installed to run once: the default action now ends the process.
    raise(sig);
}

void copy(char* to, std::size_t size, const std::string& from) {
    // Copies at most size - 1 bytes, silently truncating longer text.
    std::size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

}  // namespace

bool isValidSecret(const std::string& secret) {
    if (secret.size() != 36) return false;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = secret[i];
        if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool start(const std::string& secret, const std::string& reportFolder,
           const std::string& appVersion) {
    if (!isValidSecret(secret) || reportFolder.empty()) return false;
    // Set before any setup, so a second call answers false even while the first is still
    // installing.
    if (installed.exchange(true)) return false;
    std::error_code ignored;
    // A folder that cannot be created is not reported here; the handler's open then fails and no
    // report is written.
    std::filesystem::create_directories(reportFolder, ignored);
    copy(folder, sizeof folder, reportFolder);
    copy(version, sizeof version, appVersion);
    copy(secretText, sizeof secretText, secret);
    void* warmUp[1];
    backtrace(warmUp, 1);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    // The handler runs on this stack, together with SA_ONSTACK below, so a stack overflow can
    // still be reported.
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
    return true;
}

bool started() {
    return installed.load();
}

}  // namespace platform::crash
