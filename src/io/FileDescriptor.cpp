#include "io/FileDescriptor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace trimora {

namespace {

bool lockRange(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

bool lockWholeFile(int fd, short type) { return lockRange(fd, type, 0, IN_USE_MARK); }

bool markInUse(int fd) { return lockRange(fd, F_WRLCK, IN_USE_MARK, 1); }

bool isMarkedInUse(int fd) {
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = IN_USE_MARK;
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

namespace {

// The most one copy_file_range call is asked for; the kernel may do less.
constexpr size_t KERNEL_COPY_STEP = size_t{1} << 30;

// copy_file_range refuses rather than fails in these cases: descriptors on
// different or unsupporting file systems, special files, an appending
// target, a kernel or sandbox without the call. Reading and writing can
// still do the copy, and report the real error if there is one.
bool kernelCopyRefused(int error) {
    switch (error) {
    case EXDEV:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
    case EBADF:
    case EPERM:
    case ETXTBSY:
        return true;
    default:
        return false;
    }
}

// Copies with the kernel while it agrees. Returns 0 when the rest (maybe
// everything) is left to read and write, else the errno of a real failure;
// `finished` tells whether the end of `from` was reached.
int copyInKernel(int from, int to, bool& finished) {
    finished = false;
    bool copiedAny = false;
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, KERNEL_COPY_STEP, 0);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        if (copied == 0) {
            // Files that report no size (in /proc, for instance) read as empty
            // here; let read() have the last word unless bytes did come.
            finished = copiedAny;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        return kernelCopyRefused(errno) ? 0 : errno;
    }
}

}  // namespace

int truncateToEmpty(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return errno;
    }
    if (status.st_size == 0) {
        return 0;
    }
    return ::ftruncate(fd, 0) == 0 ? 0 : errno;
}

int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

int writeAllAt(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return 0;
}

int readAt(int fd, char* data, size_t size, off_t offset, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

int syncUnlessUnnamed(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return errno;
    }
    if (status.st_nlink == 0) {
        return 0;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

void raiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int copyAll(int from, int to, std::vector<char>& buffer) {
    bool finished = false;
    if (const int error = copyInKernel(from, to, finished); error != 0 || finished) {
        return error;
    }
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        if (const int error = writeAll(to, buffer.data(), static_cast<size_t>(got))) {
            return error;
        }
    }
}

}  // namespace trimora
