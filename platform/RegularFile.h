#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The outcome of reading a file that the user named, which may be anything the file system
// holds: a folder, a device, a pipe that never opens or never ends, a file that grows while it
// is read.
struct RegularFileRead {
    enum class Status {
        Read,        // `bytes` holds the whole file
        NotRegular,  // a folder, a device, a pipe or a socket: not opened for reading
        TooLarge,    // more than the limit, by its size or by what the read found
        Failed,      // the file could not be examined or read: `errorNumber`
    };
    Status status = Status::Failed;
    std::string bytes;
    int errorNumber = 0;  // errno of a failure
};

// Reads a regular file of at most `maxBytes` without ever waiting on anything but the disk. The
// kind of file is checked before it is opened, so that no device or pipe is opened at all, and
// again on the opened descriptor (opened non-blocking), so that a file swapped for a pipe in
// between is caught on the very file that would be read. The read stops after `maxBytes` + 1
// bytes whatever size the file had when it was examined.
RegularFileRead readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace platform
