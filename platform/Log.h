#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The logging facade every subsystem writes through. Errors are written before the call
// returns; every other message is queued and written later, in call order, by one writer thread.
// Fuzz builds (TR_FUZZ) write every message on the calling thread instead, so that no message
// outlives the call that made it.
namespace trlog {

enum class Level { Error = 1, Warning = 2, Info = 3, Debug = 4 };

inline constexpr int ContextDefault = 0;
// Raw commands and replies of the serial dialogue; only the device-traffic log receives them.
inline constexpr int ContextDeviceTraffic = 80;

struct Message {
    Level level;
    int context;
    std::string text;
    const char* file;
    const char* function;
    int line;
    // Came back through the capture (see LogCapture.h): it is already in the system log.
    bool captured = false;
};

// An output. It runs on the writer thread, one message at a time: it must never wait for
// another thread of the program, and never log through this facade.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Message& message) = 0;
};

// Outputs, each with the least important level it takes (Debug: every level). With none added,
// messages go to a default output on standard error.
void addSink(std::shared_ptr<Sink> sink, Level threshold = Level::Debug);
void removeSink(const std::shared_ptr<Sink>& sink);
void removeAllSinks();

// The most detailed level that is logged at all; messages below it are never formatted.
// Every level by default.
namespace detail {
inline std::atomic<int> currentLevel{static_cast<int>(Level::Debug)};
}
inline Level level() {
    return static_cast<Level>(detail::currentLevel.load(std::memory_order_relaxed));
}
inline void setLevel(Level level) {
    detail::currentLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}
inline bool admits(Level level) {
    return static_cast<int>(level) <= detail::currentLevel.load(std::memory_order_relaxed);
}

void log(Level level, int context, const char* file, const char* function, int line,
         const char* format, ...) __attribute__((format(printf, 6, 7)));
// A message whose text is already made; `captured` as in Message.
void logText(Level level, int context, std::string text, bool captured = false);

// Runs a task on the writer thread after every message queued so far, in order with them (a
// file output's roll on request). Does not wait for it.
void perform(std::function<void()> task);

// Waits until every message and task queued so far has been written or run.
void flush();

// True while the calling thread is inside an output (the writer thread delivering a message).
bool insideOutput();

// Keeps every message it receives; for tests.
class CaptureSink : public Sink {
public:
    void write(const Message& message) override;
    std::vector<Message> messages() const;
    std::vector<std::string> texts(int context = -1) const;  // -1: every context
    bool contains(const std::string& text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// Adds a capture sink for the lifetime of the object and removes it afterwards.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    // Flushes the queue first so that every message logged before the call is seen.
    std::vector<Message> messages() const;
    std::vector<std::string> texts(int context = -1) const;
    bool contains(const std::string& text) const;
    void clear();

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace trlog

// The arguments are evaluated and the text is built only when the level is logged at all.
// TR_LOG_AS names the function itself, for messages that name an operation as its users know it.
#define TR_LOG_AS(level, context, function, ...)                                   \
    (::trlog::admits(level)                                                        \
         ? ::trlog::log(level, context, __FILE__, function, __LINE__, __VA_ARGS__) \
         : void())
#define TR_LOG(level, context, ...) TR_LOG_AS(level, context, __func__, __VA_ARGS__)
#define TRLogError(...) TR_LOG(::trlog::Level::Error, ::trlog::ContextDefault, __VA_ARGS__)
#define TRLogWarn(...) TR_LOG(::trlog::Level::Warning, ::trlog::ContextDefault, __VA_ARGS__)
#define TRLogInfo(...) TR_LOG(::trlog::Level::Info, ::trlog::ContextDefault, __VA_ARGS__)
#define TRLogDebug(...) TR_LOG(::trlog::Level::Debug, ::trlog::ContextDefault, __VA_ARGS__)
// Device traffic: info messages on their own context.
#define TRLogTraffic(...) TR_LOG(::trlog::Level::Info, ::trlog::ContextDeviceTraffic, __VA_ARGS__)
