#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

namespace trimora {

// One open file descriptor, closed once: when the owner is destroyed, or
// earlier through close(), which reports what a delayed write error becomes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    // Gives the descriptor to another owner (a FILE, for instance).
    int release() { return std::exchange(fd, -1); }
    // Closes now; 0 or the errno of the failure.
    int close() {
        const int result = ::close(std::exchange(fd, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd;
};

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) an open-file-description lock
// over the whole file: it belongs to this descriptor alone, so closing some
// other descriptor of the file cannot drop it. The lock stops short of the
// in-use mark (below), which lies far past any byte a file can hold.
// False with errno on failure.
bool lockWholeFile(int fd, short type);

// Every file this program makes under a name of its own (temporary and
// hidden files) holds an exclusive lock on one byte far past its data for as
// long as it is in use, through a descriptor opened for writing. A later run
// sweeps such a file only when it can lock the whole file itself: process
// ids mean nothing across the machines that share a folder, locks do.
constexpr off_t IN_USE_MARK = off_t{1} << 62;
bool markInUse(int fd);
// Whether some holder's lock covers the in-use mark; fd may be read-only.
bool isMarkedInUse(int fd);
// Whether a failed lockWholeFile met another holder's lock.
inline bool isLockConflict(int error) { return error == EAGAIN || error == EACCES; }

// Writes all `size` bytes, retrying interrupted and partial writes.
// Returns 0 or the errno of the failure.
int writeAll(int fd, const char* data, size_t size);
// The same at an offset, leaving the file position alone.
int writeAllAt(int fd, const char* data, size_t size, off_t offset);
// Reads up to `size` bytes at an offset, retrying interrupted and partial
// reads; `got` is less than `size` only at the end of the file. Returns 0 or
// the errno of the failure.
int readAt(int fd, char* data, size_t size, off_t offset, size_t& got);

// Empties the file, unless it is empty already: ext4 takes a truncation to
// zero for a file about to be rewritten in place and writes the file out as
// soon as it is closed, which would send every new temporary file to the
// disk. Returns 0 or the errno of the failure.
int truncateToEmpty(int fd);

// Makes what was written to fd durable, unless the file has no name left (an
// unnamed temporary file): nobody can keep it, so syncing would only cost
// time. Returns 0 or the errno of the failure.
int syncUnlessUnnamed(int fd);

// Copies everything from `from`'s current offset to its end into `to` at its
// current offset, advancing both. The kernel copies first (copy_file_range,
// which may share extents); where it cannot, the bytes go through `buffer` in
// chunks of its size. Returns 0 or the errno of the failure.
int copyAll(int from, int to, std::vector<char>& buffer);

// Lets the process hold as many descriptors as the system allows it: every
// embedded presentation held open for a repair holds files, and the default
// soft limit (often 1024) is far below the hard one.
void raiseOpenFileLimit();

}  // namespace trimora
