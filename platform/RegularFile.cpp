/*
 * Reads a regular file in full only when it stays within a size limit, and never blocks on a pipe
 * or device. It checks the file's kind and size with stat, opens it non-blocking, checks again
 * with fstat on the descriptor, and then reads in chunks. Descriptor closes the opened file on
 * every return, and failure builds the early results.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// The result has no bytes, and errorNumber stays 0 for statuses that have no errno.
RegularFileRead failure(RegularFileRead::Status status, int errorNumber = 0) {
    RegularFileRead result;
    result.status = status;
    result.errorNumber = errorNumber;
    return result;
}

// Closes the file on every return after the open, including the early failures; a negative
// descriptor from a failed open is never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A reported size of 0 or less passes, so only the read loop bounds such a file.
bool tooLarge(const struct stat& info, std::size_t maxBytes) {
    return info.st_size > 0 && static_cast<unsigned long long>(info.st_size) > maxBytes;
}

}  // namespace

RegularFileRead readRegularFile(const std::string& path, std::size_t maxBytes) {
    using Status = RegularFileRead::Status;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failure(Status::Failed, errno);
    if (!S_ISREG(info.st_mode)) return failure(Status::NotRegular);
    if (tooLarge(info, maxBytes)) return failure(Status::TooLarge);

    // Non-blocking: a pipe put in the file's place since the check opens at once, without a
    // writer, and is then refused below.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return failure(Status::Failed, errno);
    if (::fstat(file.get(), &info) != 0) return failure(Status::Failed, errno);
    if (!S_ISREG(info.st_mode)) return failure(Status::NotRegular);
    if (tooLarge(info, maxBytes)) return failure(Status::TooLarge);

    RegularFileRead result;
    // Reserves by the fstat size, which is at most maxBytes after the check above; a file that
    // grows only causes reallocation.
    result.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    // One byte past the limit tells a file that grew beyond it from one that ends there.
    while (result.bytes.size() <= maxBytes) {
        // Asks for at most one byte past the limit. With maxBytes 100 and nothing read yet, want
        // is 101; if all 101 arrive, the loop ends in TooLarge.
        const std::size_t want = std::min(sizeof buffer, maxBytes + 1 - result.bytes.size());
        const ssize_t got = ::read(file.get(), buffer, want);
        // A read interrupted by a signal is retried, not reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failure(Status::Failed, errno);
        // End of file within the limit means the bytes read are the whole file, even if it shrank
        // since fstat.
        if (got == 0) {
            result.status = Status::Read;
            return result;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return failure(Status::TooLarge);
}

}  // namespace platform
