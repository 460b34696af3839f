/*
 * Carries every message and queued task from the calling threads to the outputs. The free
 * functions at the bottom build an Entry and hand it to the one Writer. Its thread takes the whole
 * queue as one batch and passes it to Outputs, which calls each sink whose threshold admits the
 * level, or a stderr sink made on demand when none is registered. Queued and written counters
 * number every entry, so a caller that must wait (an error, flush) sleeps until the written count
 * reaches its ticket. A thread-local flag marks a thread while it delivers, so that logging from
 * inside a sink neither waits on itself nor re-enters the sink list. In fuzz builds no thread is
 * started and delivery runs on the caller.
 */
#include "Log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace trlog {
namespace {

#ifdef TR_FUZZ
// libFuzzer counts a message freed on another thread as a leak of the run that made it and, after
// enough such runs, stops looking for leaks at all: fuzz builds write on the calling thread.
constexpr bool kSynchronous = true;
#else
constexpr bool kSynchronous = false;
#endif

// A burst of messages (a parse logs several) costs one wake-up of the writer: it lingers this
// long after the first one, unless the queue fills or someone waits for it.
constexpr auto kLinger = std::chrono::milliseconds(10);
// Queue length at which enqueue wakes the writer again and its linger ends early; a batch can
// still hold more, since the writer takes the whole queue at once.
constexpr std::size_t kBatch = 256;

thread_local bool deliveringOnThisThread = false;

// Writes to standard error through spdlog, with the level and the source position.
class DefaultSink : public Sink {
public:
    // stderr_logger_st registers the logger under this name in spdlog's registry, and the
    // destructor drops it so the name is free again; the logger's own level is trace because
    // admits and the sink thresholds have already filtered.
    DefaultSink() : logger_(spdlog::stderr_logger_st("tavonrelik-default")) {
        logger_->set_pattern("%^%l%$ %v");
        logger_->set_level(spdlog::level::trace);
    }
    ~DefaultSink() override { spdlog::drop("tavonrelik-default"); }
    void write(const Message& m) override {
        spdlog::level::level_enum level = spdlog::level::info;
        switch (m.level) {
            case Level::Error:
                level = spdlog::level::err;
                break;
            case Level::Warning:
                level = spdlog::level::warn;
                break;
            case Level::Info:
                level = spdlog::level::info;
                break;
            case Level::Debug:
                level = spdlog::level::debug;
                break;
        }
        std::string_view text = m.text;
        // One trailing newline is dropped, since spdlog ends each line itself.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        logger_->log(level, "[{}] {}", m.context, text);
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// A message, or a task that runs in order with the messages.
struct Entry {
    Message message;
    std::function<void()> task;
};

class Outputs {
public:
    void add(std::shared_ptr<Sink> sink, Level threshold) {
        std::lock_guard lock(mutex_);
        sinks_.emplace_back(std::move(sink), threshold);
    }
    void remove(const std::shared_ptr<Sink>& sink) {
        std::lock_guard lock(mutex_);
        std::erase_if(sinks_, [&](const auto& s) { return s.first == sink; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sinks_.clear();
    }

    template <typename Entries>
    void deliver(const Entries& entries) {
        // The sink lock is held for the whole batch, so add or remove waits until the batch is
        // through and never changes the list mid-message.
        std::lock_guard lock(mutex_);
        deliveringOnThisThread = true;
        for (const Entry& entry : entries) deliver(entry);
        deliveringOnThisThread = false;
    }

private:
    void deliver(const Entry& entry) {
        if (entry.task) {
            entry.task();
            return;
        }
        const Message& message = entry.message;
        // The default sink serves only while no sink is registered; it is made on the first
        // message that finds the list empty and kept for later empty spells.
        if (sinks_.empty()) {
            if (!defaultSink_) defaultSink_ = std::make_unique<DefaultSink>();
            defaultSink_->write(message);
            return;
        }
        // Level numbers grow with detail: a threshold of Warning (2) takes Error (1) and Warning
        // but not Info (3).
        for (auto& [sink, threshold] : sinks_)
            if (message.level <= threshold) sink->write(message);
    }

    std::mutex mutex_;
    std::vector<std::pair<std::shared_ptr<Sink>, Level>> sinks_;
    std::unique_ptr<DefaultSink> defaultSink_;
};

class Writer {
public:
    Writer() {
        if (!kSynchronous) thread_ = std::thread([this] { run(); });
    }
    ~Writer() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    Outputs& outputs() { return outputs_; }

    void enqueue(Entry entry, bool wait) {
        // An output that logs anyway must neither wait for itself nor re-enter itself.
        const bool inside = deliveringOnThisThread;
        if (kSynchronous) {
            // A message from inside an output is dropped here, since delivering it would lock the
            // sink mutex again on the thread that holds it.
            if (!inside) outputs_.deliver(std::array<Entry, 1>{std::move(entry)});
            return;
        }
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = ++queued_;
        queue_.push_back(std::move(entry));
        // An error logged from inside an output cannot wait, as the writer would wait for its own
        // batch, so it is only queued.
        if (wait && !inside) {
            awake_ = true;
            urgent_ = true;
            wake_.notify_one();
            awaitWritten(lock, ticket);
        } else if (!awake_ || queue_.size() == kBatch) {
            awake_ = true;
            wake_.notify_one();
        }
    }

    void flush() {
        if (kSynchronous || deliveringOnThisThread) return;
        std::unique_lock lock(mutex_);
        if (written_ >= queued_) return;
        urgent_ = true;
        wake_.notify_one();
        awaitWritten(lock, queued_);
    }

private:
    void awaitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t ticket) {
        ++waiters_;
        done_.wait(lock, [&] { return written_ >= ticket; });
        --waiters_;
    }

    void run() {
        std::deque<Entry> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            // Waking with an empty queue can only mean a stop, and the thread ends; a stop with
            // entries left still writes them first, without lingering.
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            if (!urgent_ && !stopping_ && queue_.size() < kBatch)
                wake_.wait_for(lock, kLinger,
                               [&] { return urgent_ || stopping_ || queue_.size() >= kBatch; });
            urgent_ = false;
            // The swap takes the whole queue and leaves it empty; the lock is released during
            // delivery so callers keep queueing while sinks write.
            batch.swap(queue_);
            lock.unlock();
            outputs_.deliver(batch);
            const std::size_t count = batch.size();
            batch.clear();
            lock.lock();
            written_ += count;
            if (waiters_ > 0) done_.notify_all();
            // awake_ is cleared only when nothing is left, so the next enqueue notifies; entries
            // that came meanwhile send the loop round without waiting.
            if (queue_.empty()) awake_ = false;
        }
    }

    Outputs outputs_;

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Entry> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    int waiters_ = 0;
    bool awake_ = false;   // the writer was woken for the current burst and has not slept since
    bool urgent_ = false;  // someone waits: write without lingering
    bool stopping_ = false;

    std::thread thread_;  // last: starts after every member above is ready
};

Writer& writer() {
    static Writer instance;
    return instance;
}

}  // namespace

void addSink(std::shared_ptr<Sink> sink, Level threshold) {
    writer().outputs().add(std::move(sink), threshold);
}
void removeSink(const std::shared_ptr<Sink>& sink) {
    writer().outputs().remove(sink);
}
void removeAllSinks() {
    writer().outputs().clear();
}
void flush() {
    writer().flush();
}
bool insideOutput() {
    return deliveringOnThisThread;
}

void perform(std::function<void()> task) {
    writer().enqueue(Entry{Message{Level::Debug, ContextDefault, {}, "", "", 0}, std::move(task)},
                     false);
}

void logText(Level level, int context, std::string text, bool captured) {
    writer().enqueue(Entry{Message{level, context, std::move(text), "", "", 0, captured}, {}},
                     level == Level::Error);
}

void log(Level level, int context, const char* file, const char* function, int line,
         const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass measures on a copy, since vsnprintf consumes the va_list; a negative length
    // (a formatting error) leaves the text empty.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    writer().enqueue(Entry{Message{level, context, std::move(text), file, function, line}, {}},
                     level == Level::Error);
}

void CaptureSink::write(const Message& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
}

std::vector<Message> CaptureSink::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> CaptureSink::texts(int context) const {
    std::vector<std::string> out;
    for (const auto& m : messages())
        if (context < 0 || m.context == context) out.push_back(m.text);
    return out;
}

bool CaptureSink::contains(const std::string& text) const {
    for (const auto& m : messages())
        if (m.text == text) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    // Flushing before adding writes out the messages queued earlier, so they never land in this
    // sink.
    flush();
    addSink(sink_);
}
ScopedCapture::~ScopedCapture() {
    // No flush here: entries still queued when the capture ends never reach it.
    removeSink(sink_);
}
std::vector<Message> ScopedCapture::messages() const {
    flush();
    return sink_->messages();
}
std::vector<std::string> ScopedCapture::texts(int context) const {
    flush();
    return sink_->texts(context);
}
bool ScopedCapture::contains(const std::string& text) const {
    flush();
    return sink_->contains(text);
}
void ScopedCapture::clear() {
    flush();
    sink_->clear();
}

}  // namespace trlog
