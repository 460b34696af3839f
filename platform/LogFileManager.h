#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trlog {

using TimePoint = std::chrono::system_clock::time_point;

// The naming policy of a rolling file output: which folder, which names, which of the folder's
// files belong to the output and how many of them stay. This default one names files
// "<application id> yyyy-MM-dd--HH-mm-ss-SSS.log" after their creation time in UTC.
class LogFileManager {
public:
    static constexpr std::size_t DefaultMaximumNumberOfLogFiles = 5;
    static constexpr std::uint64_t DefaultLogFilesDiskQuota = 20 * 1024 * 1024;

    struct LogFileInfo {
        std::filesystem::path path;
        std::string fileName;
        TimePoint creationDate;
        std::uint64_t fileSize = 0;
        bool archived = false;
    };

    LogFileManager(std::filesystem::path logsDirectory, std::string applicationId);
    virtual ~LogFileManager() = default;

    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }

    virtual std::string newLogFileName(TimePoint now) const;
    virtual bool isLogFile(const std::string& fileName) const;

    std::size_t maximumNumberOfLogFiles() const { return maximumNumberOfLogFiles_; }
    void setMaximumNumberOfLogFiles(std::size_t count) { maximumNumberOfLogFiles_ = count; }
    std::uint64_t logFilesDiskQuota() const { return logFilesDiskQuota_; }
    void setLogFilesDiskQuota(std::uint64_t bytes) { logFilesDiskQuota_ = bytes; }

    // The output's files in the folder, newest first.
    std::vector<LogFileInfo> sortedLogFileInfos() const;

    // Creates the folder when missing and an empty file named by newLogFileName (with " 2",
    // " 3", ... before the extension while the name is taken), then deletes the oldest files
    // beyond the count and the quota. No value when the file cannot be created.
    std::optional<std::filesystem::path> createNewLogFile(TimePoint now);
    // Keeps `current` and the newest others within the count and the quota.
    void deleteOldLogFiles(const std::filesystem::path& current) const;

    // An archived file is never continued. The mark is the file's lack of write permission,
    // which also keeps anything from appending to it later.
    static bool isArchived(const std::filesystem::path& path);
    static void markArchived(const std::filesystem::path& path);

    static LogFileInfo logFileInfo(const std::filesystem::path& path);

private:
    std::filesystem::path logsDirectory_;
    std::string applicationId_;
    std::size_t maximumNumberOfLogFiles_ = DefaultMaximumNumberOfLogFiles;
    std::uint64_t logFilesDiskQuota_ = DefaultLogFilesDiskQuota;
};

}  // namespace trlog
