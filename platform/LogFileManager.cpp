/*
 * Keeps a folder of log files named after the application id and a UTC time stamp.
 * createNewLogFile makes the folder if needed, claims a fresh name and then prunes the older
 * files, which sortedLogFileInfos orders newest first by birth time, then by the number a taken
 * name was given. Pruning keeps the file just made plus as many recent files as fit both the
 * file-count limit and the disk quota. A file counts as archived once its owner-write bit is gone,
 * which markArchived brings about.
 */
#include "LogFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace trlog {
namespace {

namespace fs = std::filesystem;

TimePoint fromTimestamp(const struct statx_timestamp& t) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// The number a taken name was given (" 2" before the extension), 1 for the plain name: files made
// within one tick of the file system's clock share a creation time, and this keeps their order.
unsigned long nameNumber(const std::string& fileName) {
    // A stem ending in " 3" gives 3; the plain name's last blank comes before the time stamp,
    // whose dashes are not digits, so it gives 1.
    const std::string stem = fs::path(fileName).stem().string();
    const std::size_t blank = stem.rfind(' ');
    if (blank == std::string::npos || blank + 1 == stem.size()) return 1;
    const std::string digits = stem.substr(blank + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    return std::stoul(digits);
}

// Folders the logs make are the user's alone, as the base-directory rules ask of state folders.
void makeFolder(const fs::path& folder) {
    std::error_code error;
    if (folder.empty() || fs::is_directory(folder, error)) return;
    // Parents first; the root is its own parent, which ends the recursion. mkdir errors are
    // ignored here and show up when the file is opened.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        makeFolder(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

}  // namespace

LogFileManager::LogFileManager(fs::path logsDirectory, std::string applicationId)
    : logsDirectory_(std::move(logsDirectory)), applicationId_(std::move(applicationId)) {}

std::string LogFileManager::newLogFileName(TimePoint now) const {
    const auto sinceEpoch = now.time_since_epoch();
    // floor keeps the milliseconds in 0..999 even before the epoch; a time 1.5 s past a whole
    // second gives that second and 500 in the last field.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t time = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&time, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d--%02d-%02d-%02d-%03lld", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return applicationId_ + " " + stamp + ".log";
}

bool LogFileManager::isLogFile(const std::string& fileName) const {
    const std::string prefix = applicationId_ + " ";
    return fileName.starts_with(prefix) && fileName.ends_with(".log");
}

LogFileManager::LogFileInfo LogFileManager::logFileInfo(const fs::path& path) {
    LogFileInfo info;
    info.path = path;
    info.fileName = path.filename().string();
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) == 0) {
        // Where the file system keeps no birth time the last change stands in for it.
        const bool born = (st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0;
        info.creationDate = fromTimestamp(born ? st.stx_btime : st.stx_mtime);
        info.fileSize = st.stx_size;
        // Archived means the owner lacks write permission, which markArchived brings about.
        info.archived = !(st.stx_mode & S_IWUSR);
    }
    return info;
}

std::vector<LogFileManager::LogFileInfo> LogFileManager::sortedLogFileInfos() const {
    std::vector<LogFileInfo> infos;
    std::error_code error;
    // An unreadable or missing folder ends the walk, giving a shorter or empty list.
    for (fs::directory_iterator it(logsDirectory_, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isLogFile(name) || !it->is_regular_file(error)) continue;
        infos.push_back(logFileInfo(it->path()));
    }
    // Newest first; equal creation times fall back to the name's number, higher first, then to the
    // name itself.
    std::sort(infos.begin(), infos.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
        if (a.creationDate != b.creationDate) return a.creationDate > b.creationDate;
        const unsigned long na = nameNumber(a.fileName), nb = nameNumber(b.fileName);
        if (na != nb) return na > nb;
        return a.fileName > b.fileName;
    });
    return infos;
}

std::optional<fs::path> LogFileManager::createNewLogFile(TimePoint now) {
    makeFolder(logsDirectory_);
    const fs::path base = newLogFileName(now);
    fs::path path = logsDirectory_ / base;
    for (unsigned number = 2;; ++number) {
        // O_EXCL makes the claim atomic, so two processes starting together never share a file; it
        // is closed at once and the caller opens it for writing.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        // Any error but an existing name fails at once; numbering stops after 100000.
        if (errno != EEXIST || number > 100000) return std::nullopt;
        path = logsDirectory_ /
               (base.stem().string() + " " + std::to_string(number) + base.extension().string());
    }
    // Pruning runs after the claim so the new file is in the listing.
    deleteOldLogFiles(path);
    return path;
}

void LogFileManager::deleteOldLogFiles(const fs::path& current) const {
    std::vector<LogFileInfo> infos = sortedLogFileInfos();
    // The file being written counts as the newest, whatever the file system says of its age.
    const auto it = std::find_if(infos.begin(), infos.end(),
                                 [&](const LogFileInfo& info) { return info.path == current; });
    if (it != infos.end()) std::rotate(infos.begin(), it, it + 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        total += infos[i].fileSize;
        // The newest file always stays; the rest stay while under the count limit and while the
        // running total, removed files included, fits the quota. Quota 10 with sizes 4, 5, 3 gives
        // totals 4, 9, 12, so the third goes, and every later one too.
        const bool keep = i == 0 || (i < maximumNumberOfLogFiles_ && total <= logFilesDiskQuota_);
        if (keep) continue;
        std::error_code error;
        fs::remove(infos[i].path, error);
    }
}

bool LogFileManager::isArchived(const fs::path& path) {
    return logFileInfo(path).archived;
}

void LogFileManager::markArchived(const fs::path& path) {
    std::error_code error;
    // Takes write permission from everyone; isArchived checks only the owner's bit.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, error);
}

}  // namespace trlog
