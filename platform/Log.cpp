#include "Log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace trlog {
namespace {

// Writes to standard error through spdlog, with the level and the source position.
class DefaultSink : public Sink {
public:
    DefaultSink() : logger_(spdlog::stderr_logger_st("tavonrelik-default")) {
        logger_->set_pattern("%^%l%$ %v");
        logger_->set_level(spdlog::level::trace);
    }
    ~DefaultSink() override { spdlog::drop("tavonrelik-default"); }
    void write(const Message& m) override {
        spdlog::level::level_enum level = spdlog::level::info;
        switch (m.level) {
            case Level::Error: level = spdlog::level::err; break;
            case Level::Warning: level = spdlog::level::warn; break;
            case Level::Info: level = spdlog::level::info; break;
            case Level::Debug: level = spdlog::level::debug; break;
        }
        std::string_view text = m.text;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        logger_->log(level, "[{}] {}", m.context, text);
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

class Writer {
public:
    Writer() : thread_([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void enqueue(Message message, bool wait) {
        std::unique_lock lock(mutex_);
        std::uint64_t ticket = ++queued_;
        queue_.push_back(std::move(message));
        wake_.notify_all();
        if (wait) done_.wait(lock, [&] { return written_ >= ticket; });
    }

    void flush() {
        std::unique_lock lock(mutex_);
        std::uint64_t ticket = queued_;
        done_.wait(lock, [&] { return written_ >= ticket; });
    }

    void addSink(std::shared_ptr<Sink> sink) {
        std::lock_guard lock(sinksMutex_);
        sinks_.push_back(std::move(sink));
    }
    void removeSink(const std::shared_ptr<Sink>& sink) {
        std::lock_guard lock(sinksMutex_);
        sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    }
    void removeAllSinks() {
        std::lock_guard lock(sinksMutex_);
        sinks_.clear();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Message message = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            deliver(message);
            lock.lock();
            ++written_;
            done_.notify_all();
        }
    }

    void deliver(const Message& message) {
        std::lock_guard lock(sinksMutex_);
        if (sinks_.empty()) {
            if (!defaultSink_) defaultSink_ = std::make_unique<DefaultSink>();
            defaultSink_->write(message);
            return;
        }
        for (auto& sink : sinks_) sink->write(message);
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Message> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    bool stopping_ = false;

    std::mutex sinksMutex_;
    std::vector<std::shared_ptr<Sink>> sinks_;
    std::unique_ptr<DefaultSink> defaultSink_;

    std::thread thread_;  // last: starts after every member above is ready
};

Writer& writer() {
    static Writer instance;
    return instance;
}

}  // namespace

void addSink(std::shared_ptr<Sink> sink) { writer().addSink(std::move(sink)); }
void removeSink(const std::shared_ptr<Sink>& sink) { writer().removeSink(sink); }
void removeAllSinks() { writer().removeAllSinks(); }
void flush() { writer().flush(); }

void log(Level level, int context, const char* file, const char* function, int line,
         const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    writer().enqueue(Message{level, context, std::move(text), file, function, line},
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
    flush();
    addSink(sink_);
}
ScopedCapture::~ScopedCapture() { removeSink(sink_); }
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
