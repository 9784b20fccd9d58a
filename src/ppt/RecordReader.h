#pragma once

#include <cstdint>
#include <string>

namespace trimora {

class InputStream;
class Progress;

// The 8 bytes in front of every record body.
struct RecordHeader {
    uint16_t verAndInstance = 0;
    uint16_t recType = 0;
    uint32_t recLen = 0;
    uint64_t bodyOffset = 0;

    uint8_t version() const { return static_cast<uint8_t>(verAndInstance & 0xF); }
    bool isContainer() const { return version() == 0xF && recType != 0x0428; }
};

// A cursor over one byte range of a stream: every read is checked against
// the range, a container's children are read through a child cursor that
// cannot see past the container, and nobody subtracts lengths by hand.
// Reading past the end throws IOException with the text the caller gave,
// which names what was being read. Positions and lengths are 64-bit.
class RecordReader {
public:
    // [begin, end) of a seekable stream of `size` bytes; the range is cut to
    // the size. The stream must outlive the cursor.
    RecordReader(InputStream& stream, uint64_t size, uint64_t begin = 0, uint64_t end = UINT64_MAX);

    uint64_t tell() const { return position; }
    uint64_t begin() const { return first; }
    uint64_t end() const { return last; }
    uint64_t bytesRemaining() const { return last - position; }
    bool atEnd() const { return position >= last; }

    // Moves to an absolute stream offset inside the range.
    void seek(uint64_t offset, const std::string& what);
    void skip(uint64_t count, const std::string& what);
    void read(uint8_t* data, uint32_t count, const std::string& what);
    uint16_t readU16(const std::string& what);
    uint32_t readU32(const std::string& what);
    RecordHeader readHeader(const std::string& what);
    // The next `length` bytes as a cursor of their own; this cursor moves past them.
    RecordReader readSubrange(uint64_t length, const std::string& what);
    // The body of a record just read by readHeader.
    RecordReader body(const RecordHeader& header, const std::string& what);

    // Reports each byte read (not skipped) as work done, and lets it stop the work.
    void setProgress(Progress* sink) { progress = sink; }

private:
    void need(uint64_t count, const std::string& what) const;
    void advance(uint64_t count);

    InputStream* stream;
    uint64_t first;
    uint64_t position;
    uint64_t last;
    Progress* progress = nullptr;
};

}  // namespace trimora
