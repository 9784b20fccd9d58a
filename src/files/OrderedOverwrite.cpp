#include "files/OrderedOverwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "io/FileDescriptor.h"

namespace trimora {

namespace {

constexpr uint64_t PIECE = 64 * 1024;  // a multiple of OVERWRITE_BLOCK

// Reads exactly size bytes at offset, or fails (a source that shrank: EIO).
int readExactly(int fd, char* data, size_t size, off_t offset) {
    size_t got = 0;
    if (const int error = readAt(fd, data, size, offset, got)) {
        return error;
    }
    return got == size ? 0 : EIO;
}

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

CopyResult overwriteHeaderLast(int from, int to, const StepHook& step, const std::function<bool()>& mayBegin) {
    struct stat source {};
    if (::fstat(from, &source) != 0) {
        return {errno, false};
    }
    const auto size = static_cast<uint64_t>(source.st_size);
    std::vector<char> buffer(PIECE);
    const std::vector<char> zeros(HEADER_SECTOR, '\0');
    if (mayBegin && !mayBegin()) {
        return {ESTALE, false};
    }
    // Space first, so a full disk usually fails before any byte has changed.
    if (size > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return {errno, false};
    }
    CopyResult result{0, true};
    result.error = writeAllAt(to, zeros.data(), zeros.size(), 0);
    if (result.error == 0) {
        result.error = syncFile(to);
    }
    if (result.error != 0) {
        return result;
    }
    reachStep(step, "header-invalidated");
    uint64_t offset = std::min(size, HEADER_SECTOR);
    while (offset < size) {
        // Up to the next multiple of PIECE: every boundary lies on a block's.
        const uint64_t end = std::min(size, (offset / PIECE + 1) * PIECE);
        const auto length = static_cast<size_t>(end - offset);
        if ((result.error = readExactly(from, buffer.data(), length, static_cast<off_t>(offset))) != 0 ||
            (result.error = writeAllAt(to, buffer.data(), length, static_cast<off_t>(offset))) != 0) {
            return result;
        }
        offset = end;
        reachStep(step, "chunk-copied");
    }
    // The sector stays zero if the new deck is shorter than it.
    if (::ftruncate(to, static_cast<off_t>(std::max(size, HEADER_SECTOR))) != 0 || ::fsync(to) != 0) {
        result.error = errno;
        return result;
    }
    reachStep(step, "body-written");
    const auto header = static_cast<size_t>(std::min(size, HEADER_SECTOR));
    if ((result.error = readExactly(from, buffer.data(), header, 0)) != 0 ||
        (result.error = writeAllAt(to, buffer.data(), header, 0)) != 0) {
        return result;
    }
    if (size < HEADER_SECTOR && ::ftruncate(to, static_cast<off_t>(size)) != 0) {
        result.error = errno;
        return result;
    }
    result.error = syncFile(to);
    return result;
}

int restoreModificationTime(int fd, const struct timespec& modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::futimens(fd, times) == 0) {
        return 0;
    }
    // Only the file's owner may set a time of their choosing: anyone else
    // who put the bytes back leaves the time of that writing.
    return errno == EPERM || errno == EACCES ? 0 : errno;
}

}  // namespace trimora
