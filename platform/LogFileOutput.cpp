/*
 * Implements the rolling file output. The settings, descriptor, path, creation time and size count
 * are guarded by one mutex, which write, rollNow and every setter and getter here take. write
 * formats a message, closes a file that has grown too old, opens a file when none is open, appends
 * the line, and closes the file once it reaches the size limit. openLogFile applies the start rule
 * only on its first call; after that it asks the naming policy for a fresh file. Closing with
 * archive set marks the file so it is never continued, and failures reach the system log through
 * complain.
 */
#include "LogFileOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "LogProblem.h"

namespace trlog {

FileOutput::FileOutput(std::shared_ptr<LogFileManager> logFileManager, Clock clock)
    : logFileManager_(std::move(logFileManager)), clock_(std::move(clock)) {
    // An empty std::function cannot be called, so a default-constructed Clock is replaced here and
    // clock_() in write always has a target.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

FileOutput::~FileOutput() {
    // Not archived, so the next run may continue this file under the start rule.
    closeLogFile(false);
}

std::chrono::seconds FileOutput::rollingFrequency() const {
    std::lock_guard lock(mutex_);
    return rollingFrequency_;
}

void FileOutput::setRollingFrequency(std::chrono::seconds interval) {
    std::lock_guard lock(mutex_);
    rollingFrequency_ = interval;
}

std::uint64_t FileOutput::maximumFileSize() const {
    std::lock_guard lock(mutex_);
    return maximumFileSize_;
}

void FileOutput::setMaximumFileSize(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    maximumFileSize_ = bytes;
}

void FileOutput::setLogFormatter(std::shared_ptr<const LogFormatter> formatter) {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

std::optional<std::filesystem::path> FileOutput::currentLogFile() const {
    std::lock_guard lock(mutex_);
    // path_ keeps the last file's name after a close, so the descriptor decides whether a file is
    // current.
    if (fd_ < 0) return std::nullopt;
    return path_;
}

void FileOutput::rollLogFile() {
    // In order with the messages: what was logged before the request stays in the old file.
    perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->rollNow();
    });
}

void FileOutput::rollNow() {
    std::lock_guard lock(mutex_);
    closeLogFile(true);
}

void FileOutput::write(const Message& message) {
    std::lock_guard lock(mutex_);
    // The formatter runs under the lock, so a replacement formatter never sees a message half
    // written. A dropped message returns before any file is opened.
    std::optional<std::string> text = formatter_ ? formatter_->formatLogMessage(message)
                                                 : LogFormatter().formatLogMessage(message);
    if (!text) return;
    const std::string line = logLine(std::move(*text));

    const TimePoint now = clock_();
    // Age is measured from createdAt_. For example, with 86400 s and a file created at 10:00, the
    // first message at or after 10:00 the next day archives the file and goes into a new one.
    if (fd_ >= 0 && now - createdAt_ >= rollingFrequency_) closeLogFile(true);
    if (fd_ < 0 && !openLogFile(now)) return;

    std::size_t done = 0;
    // ::write may take only part of the line, or be interrupted, so the loop repeats until every
    // byte is written.
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A failed line adds nothing to size_ and leaves complained_ set, so repeated failures
            // report once.
            complain("cannot write log file " + path_.string() + ": " +
                     std::generic_category().message(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // A success ends the run of failures, so the next failure is reported again.
    complained_ = false;
    size_ += done;
    // The check comes after the line, so a file can pass the limit by at most one line. For
    // example, with a 1 MiB limit, 1048500 bytes plus a 100-byte line gives 1048600, and the file
    // is closed; the next message opens a new one.
    if (size_ >= maximumFileSize_) closeLogFile(true);
}

bool FileOutput::openLogFile(TimePoint now) {
    std::optional<std::filesystem::path> path;
    if (!started_) {
        // Set before the attempt, so a continued file that fails to open falls back to a new file
        // on the next message.
        started_ = true;
        const auto infos = logFileManager_->sortedLogFileInfos();
        if (!infos.empty()) {
            const auto& newest = infos.front();
            if (!newest.archived && newest.fileSize < maximumFileSize_ &&
                now - newest.creationDate < rollingFrequency_) {
                path = newest.path;
                // The age keeps counting from the file's own creation. For example, a newest file
                // created 3 h ago with a one-day interval is continued and rolls 21 h later.
                createdAt_ = newest.creationDate;
            }
        }
    }
    if (!path) {
        // This also prunes old files beyond the count and quota.
        path = logFileManager_->createNewLogFile(now);
        if (!path) {
            complain("cannot create a log file in " + logFileManager_->logsDirectory().string());
            return false;
        }
        createdAt_ = now;
    }
    // No O_CREAT, so the file must already exist, either continued or just created. O_APPEND keeps
    // every write at the end.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        complain("cannot open log file " + path->string() + ": " +
                 std::generic_category().message(errno));
        return false;
    }
    fd_ = fd;
    path_ = *path;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    // SEEK_END gives the size already in a continued file; a failed lseek (-1) counts as empty.
    size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    return true;
}

void FileOutput::closeLogFile(bool archive) {
    // A second close, or a roll with no file open, is a no-op.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (archive) LogFileManager::markArchived(path_);
}

void FileOutput::complain(const std::string& text) {
    // complained_ is cleared only by a successful write.
    if (complained_) return;
    complained_ = true;
    reportLogProblem(text);
}

}  // namespace trlog
