/*
 * Serves reads at arbitrary offsets from memory or a file descriptor, and can overlay chosen
 * 4-byte fields of another source. The memory and file sources clip each request to their size, so
 * a read past the end gives a short count or 0, not an error. The overlay lets the inner source
 * fill the caller's buffer, then patches only bytes that were really stored.
 */
#include "io/RandomAccessSource.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "errors/Exception.h"

namespace trimora {

namespace {
constexpr uint64_t ENTRY_SIZE = 4;
}  // namespace

size_t MemorySource::readAt(uint64_t offset, uint8_t* buffer, size_t count) {
    if (offset >= bytes.size()) {
        return 0;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, bytes.size() - offset));
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), n, buffer);
    return n;
}

size_t FileSource::readAt(uint64_t offset, uint8_t* buffer, size_t count) {
    if (offset >= fileSize) {
        return 0;
    }
    // Compared by subtraction because offset + count could overflow; the check above keeps the
    // difference positive.
    count = static_cast<size_t>(std::min<uint64_t>(count, fileSize - offset));
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw IOException(errnoDetail(errno));
        }
        if (got == 0) {
            break;  // the file shrank under us: what is there is all there is
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

FreedEntriesSource::FreedEntriesSource(std::shared_ptr<RandomAccessSource> inner, std::vector<uint64_t> entryOffsets)
    : inner(std::move(inner)), entries(std::move(entryOffsets)) {
    // The binary search in readAt depends on this order.
    std::sort(entries.begin(), entries.end());
}

size_t FreedEntriesSource::readAt(uint64_t offset, uint8_t* buffer, size_t count) {
    const size_t got = inner->readAt(offset, buffer, count);
    const uint64_t end = offset + got;
    // Entries that start up to 3 bytes before the read still overlap it.
    auto it = std::lower_bound(entries.begin(), entries.end(), offset >= ENTRY_SIZE ? offset - ENTRY_SIZE + 1 : 0);
    for (; it != entries.end() && *it < end; ++it) {
        // Clips the field to the read: for an entry at 100 and 10 bytes read at 102, from is 102
        // and to is 104, so buffer bytes 0 and 1 become FF.
        const uint64_t from = std::max(*it, offset);
        const uint64_t to = std::min(*it + ENTRY_SIZE, end);
        std::fill(buffer + (from - offset), buffer + (to - offset), uint8_t{0xFF});
    }
    return got;
}

}  // namespace trimora
