/*
 * Times the two parts of the floor one after the other: a synced copy of the deck, then the
 * inflation of its embedded storages. inflateEmbedded opens a presentation, has inflateInto unpack
 * each compressed storage into a temporary file, and calls itself on that file, adding to one
 * FloorTimes on the way down. The inflation time therefore also includes parsing the presentations
 * and writing the temporary files, which are not synced.
 */
#include "RepairFloor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "errors/Exception.h"
#include "io/FileDescriptor.h"
#include "io/TempFile.h"
#include "ppt/Document.h"
#include "ppt/PowerPointPresentation.h"
#include "ppt/Record.h"
#include "storage/OLEStorage.h"

namespace trimora::bench {

namespace {

// The block size of the tool's own copies.
constexpr size_t BLOCK = 256 * 1024;
constexpr uint16_t EX_OLE_OBJ_STG = 0x1011;
constexpr uint16_t COMPRESSED = 1;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The mode 0600 matters only when `flags` contains O_CREAT; without it the file must already
// exist.
FileDescriptor openFile(const std::string& path, int flags) {
    FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!fd.isOpen()) {
        throw std::runtime_error("cannot open " + path);
    }
    return fd;
}

void writeOut(const FileDescriptor& fd, const std::vector<char>& data, size_t size) {
    if (writeAll(fd.get(), data.data(), size) != 0) {
        throw std::runtime_error("write failed");
    }
}

// What a user's own copy costs: read, write, sync.
void plainCopy(const std::string& from, const std::string& to) {
    const FileDescriptor in = openFile(from, O_RDONLY);
    FileDescriptor out = openFile(to, O_WRONLY | O_CREAT | O_EXCL);
    std::vector<char> buffer(BLOCK);
    ssize_t got;
    while ((got = ::read(in.get(), buffer.data(), buffer.size())) > 0) {
        writeOut(out, buffer, static_cast<size_t>(got));
    }
    // A negative `got` is a read error, while zero is the normal end. fsync and close are checked
    // too, since a write error may surface only there.
    if (got < 0 || ::fsync(out.get()) != 0 || out.close() != 0) {
        throw std::runtime_error("copy failed");
    }
}

// Inflates `length` bytes of the stream from `offset` into the new, empty
// file. No O_TRUNC: on ext4 truncating at open makes close start writeback,
// and a scratch file deleted after use need never reach the disk.
uint64_t inflateInto(OLEStream& stream, uint32_t offset, uint32_t length, const std::string& target) {
    const FileDescriptor out = openFile(target, O_WRONLY);
    std::vector<uint8_t> in(BLOCK);
    std::vector<char> inflated(BLOCK);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw std::runtime_error("inflateInit failed");
    }
    stream.seek(static_cast<int32_t>(offset), 0);
    uint64_t produced = 0;
    int status = Z_OK;
    // Goes on after the last read while input is left over, because one block of input can inflate
    // to many blocks of output. A body of 600 KiB is read in pieces of at most 256, 256 and 88
    // KiB. If the stream runs dry early, inflate can make no progress, the status leaves Z_OK and
    // the loop ends.
    while (status == Z_OK && (length > 0 || z.avail_in > 0)) {
        if (z.avail_in == 0) {
            const uint32_t got = stream.read(in.data(), std::min<uint32_t>(length, BLOCK));
            length -= got;
            z.next_in = in.data();
            z.avail_in = got;
        }
        z.next_out = reinterpret_cast<Bytef*>(inflated.data());
        z.avail_out = BLOCK;
        status = inflate(&z, Z_NO_FLUSH);
        const size_t made = BLOCK - z.avail_out;
        writeOut(out, inflated, made);
        produced += made;
    }
    inflateEnd(&z);
    // Only Z_STREAM_END proves the data complete and its checksum right; a truncated body ends the
    // loop with another status.
    if (status != Z_STREAM_END) {
        throw std::runtime_error("embedded storage does not inflate");
    }
    return produced;
}

// Inflates each compressed storage of the presentation and walks the
// presentations among them in turn.
void inflateEmbedded(const std::string& path, FloorTimes& times) {
    PowerPointPresentation presentation(path, std::string());
    if (!presentation.isPowerPoint() || presentation.isEncrypted()) {
        return;
    }
    Document& document = presentation.getDocument();
    for (const Record* record : document.getRecords()) {
        // The first 4 bytes of the body come before the zlib data and are skipped below. A shorter
        // record would make the length minus 4 wrap around to a huge number.
        if (record->getType() != EX_OLE_OBJ_STG || record->getInstance() != COMPRESSED || record->getLength() < 4) {
            continue;
        }
        TempFile inflated;
        times.inflatedBytes += inflateInto(document.getOLEStream(), record->getBodyOffset() + 4,
                                           record->getLength() - 4, inflated.getPath());
        // Counted before the walk, so objects that turn out not to be presentations are included.
        // The try covers only the walk: a storage that does not inflate ends the whole
        // measurement.
        ++times.storages;
        try {
            inflateEmbedded(inflated.getPath(), times);
        } catch (const OLEStorageNotStorageException&) {
            // Some other kind of object: inflated, nothing inside to walk.
        }
    }
}

}  // namespace

FloorTimes measureFloor(const std::string& deck, const std::string& copyFolder) {
    FloorTimes times;
    const std::string copy = copyFolder + "/floor-copy.ppt";
    auto start = std::chrono::steady_clock::now();
    try {
        plainCopy(deck, copy);
    } catch (...) {
        ::unlink(copy.c_str());
        throw;
    }
    // Taken before the unlink, so removing the copy is not part of its time.
    times.copySeconds = secondsSince(start);
    ::unlink(copy.c_str());

    start = std::chrono::steady_clock::now();
    inflateEmbedded(deck, times);
    times.inflateSeconds = secondsSince(start);
    return times;
}

}  // namespace trimora::bench
