#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The logging facade every subsystem writes through. Errors are written before the call
// returns; every other message is queued and written later, in call order, by one writer thread.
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
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Message& message) = 0;
};

// Outputs. With none added, messages go to a default output on standard error.
void addSink(std::shared_ptr<Sink> sink);
void removeSink(const std::shared_ptr<Sink>& sink);
void removeAllSinks();

void log(Level level, int context, const char* file, const char* function, int line,
         const char* format, ...) __attribute__((format(printf, 6, 7)));

// Waits until every message queued so far has been written.
void flush();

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

#define TR_LOG(level, context, ...) \
    ::trlog::log(level, context, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TRLogError(...) TR_LOG(::trlog::Level::Error, ::trlog::ContextDefault, __VA_ARGS__)
#define TRLogWarn(...) TR_LOG(::trlog::Level::Warning, ::trlog::ContextDefault, __VA_ARGS__)
#define TRLogInfo(...) TR_LOG(::trlog::Level::Info, ::trlog::ContextDefault, __VA_ARGS__)
#define TRLogDebug(...) TR_LOG(::trlog::Level::Debug, ::trlog::ContextDefault, __VA_ARGS__)
// Device traffic: info messages on their own context.
#define TRLogTraffic(...) TR_LOG(::trlog::Level::Info, ::trlog::ContextDeviceTraffic, __VA_ARGS__)
