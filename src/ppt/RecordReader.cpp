/*
 * Moves a position through one clamped byte range of a stream and turns the bytes found there into
 * numbers, headers and narrower cursors. The fixed-size reads go through read(), which checks the
 * range, places the shared stream at this cursor's own position and then reads, so several cursors
 * can take turns on one stream. A range check that fails throws before the position moves.
 */
#include "ppt/RecordReader.h"

#include <algorithm>

#include "errors/Exception.h"
#include "io/InputStream.h"
#include "io/LittleEndian.h"
#include "ppt/Progress.h"

namespace trimora {

namespace {
// OLEStream positions are 32-bit; a range beyond them cannot be read.
constexpr uint64_t MAX_POSITION = 0xFFFFFFFFull;
}  // namespace

// With size 100, begin 120 and end 200, first and last both become 100: the range is empty, not
// inverted.
RecordReader::RecordReader(InputStream& stream, uint64_t size, uint64_t begin, uint64_t end)
    : stream(&stream),
      first(std::min({begin, size, MAX_POSITION})),
      position(first),
      last(std::max(first, std::min({end, size, MAX_POSITION}))) {}

void RecordReader::need(uint64_t count, const std::string& what) const {
    if (count > bytesRemaining()) {
        throw IOException(stringDetail(what));
    }
}

void RecordReader::advance(uint64_t count) {
    position += count;
    if (progress && count > 0) {
        progress->workDone(count);
    }
}

// An offset equal to last is accepted, so a cursor may stand at the end; a read of one or more
// bytes there fails.
void RecordReader::seek(uint64_t offset, const std::string& what) {
    if (offset < first || offset > last) {
        throw IOException(stringDetail(what));
    }
    position = offset;
}

void RecordReader::skip(uint64_t count, const std::string& what) {
    need(count, what);
    // Passing over bytes costs nothing: counted as work, a skipped picture
    // would move the progress as far as minutes of inflating.
    position += count;
}

void RecordReader::read(uint8_t* data, uint32_t count, const std::string& what) {
    need(count, what);
    if (count == 0) {
        return;
    }
    // Another cursor may have moved the stream since the last read, so it is placed anew each
    // time.
    stream->seek(static_cast<int32_t>(static_cast<uint32_t>(position)), SEEK_FROM_BEGIN);
    if (stream->read(data, count) != count) {
        throw IOException(stringDetail(what));
    }
    advance(count);
}

uint16_t RecordReader::readU16(const std::string& what) {
    uint8_t bytes[2];
    read(bytes, 2, what);
    return readLE16(bytes);
}

uint32_t RecordReader::readU32(const std::string& what) {
    uint8_t bytes[4];
    read(bytes, 4, what);
    return readLE32(bytes);
}

RecordHeader RecordReader::readHeader(const std::string& what) {
    uint8_t bytes[8];
    read(bytes, 8, what);
    RecordHeader header;
    header.verAndInstance = readLE16(bytes);
    header.recType = readLE16(bytes + 2);
    header.recLen = readLE32(bytes + 4);
    // The position is already past the 8 header bytes, which is where the body starts.
    header.bodyOffset = position;
    return header;
}

RecordReader RecordReader::readSubrange(uint64_t length, const std::string& what) {
    need(length, what);
    // need() has shown that the child's end does not pass this cursor's own.
    RecordReader child(*stream, last, position, position + length);
    child.progress = progress;
    position += length;
    return child;
}

RecordReader RecordReader::body(const RecordHeader& header, const std::string& what) {
    seek(header.bodyOffset, what);
    return readSubrange(header.recLen, what);
}

}  // namespace trimora
