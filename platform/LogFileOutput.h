#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Log.h"
#include "LogFileManager.h"
#include "LogFormatter.h"

namespace trlog {

// A rolling log file. It begins a new file when its file is as old as the roll interval or as
// large as the size limit, and on request; the file it leaves is marked archived. At start it
// continues the newest file of its naming policy unless that one is archived, full or too old.
// A file that cannot be made or written costs only the messages.
class FileOutput : public Sink, public std::enable_shared_from_this<FileOutput> {
public:
    using Clock = std::function<TimePoint()>;
    static constexpr std::chrono::seconds DefaultRollingFrequency{86400};
    static constexpr std::uint64_t DefaultMaximumFileSize = 1024 * 1024;

    // Without a clock the system clock tells the time.
    explicit FileOutput(std::shared_ptr<LogFileManager> logFileManager, Clock clock = {});
    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    LogFileManager& logFileManager() { return *logFileManager_; }

    std::chrono::seconds rollingFrequency() const;
    void setRollingFrequency(std::chrono::seconds interval);
    std::uint64_t maximumFileSize() const;
    void setMaximumFileSize(std::uint64_t bytes);
    // Without a formatter the bare message text is written.
    void setLogFormatter(std::shared_ptr<const LogFormatter> formatter);

    // Closes the current file and marks it archived once every message logged before the call
    // is written; the next message opens a new file. With no file open it does nothing.
    void rollLogFile();

    // The file being written, if one is open.
    std::optional<std::filesystem::path> currentLogFile() const;

    void write(const Message& message) override;

private:
    void rollNow();
    bool openLogFile(TimePoint now);
    void closeLogFile(bool archive);
    void complain(const std::string& text);

    std::shared_ptr<LogFileManager> logFileManager_;
    Clock clock_;

    mutable std::mutex mutex_;
    std::chrono::seconds rollingFrequency_ = DefaultRollingFrequency;
    std::uint64_t maximumFileSize_ = DefaultMaximumFileSize;
    std::shared_ptr<const LogFormatter> formatter_;

    int fd_ = -1;
    std::filesystem::path path_;
    TimePoint createdAt_;
    std::uint64_t size_ = 0;
    bool started_ = false;     // the start rule has been applied
    bool complained_ = false;  // one complaint per run of failures
};

}  // namespace trlog
