#pragma once

#include <cstdint>
#include <string>

#include "io/RandomAccessSource.h"

namespace trimora::proof {

// A record that does not fit where it stands: the walk of a presentation
// ends there, as a reader that trusts no length must end it.
struct RecordOverrun {
    std::string what;
};

// One record header as the bytes give it.
struct RecordHead {
    static constexpr uint32_t SIZE = 8;
    uint16_t verAndInstance = 0;
    uint16_t recType = 0;
    uint32_t recLen = 0;
    uint64_t bodyOffset = 0;  // of the body, in the stream

    uint16_t version() const { return verAndInstance & 0xF; }
    uint16_t instance() const { return verAndInstance >> 4; }
    // Version 0xF marks a container, except for the one atom that misuses it.
    bool isContainer() const { return version() == 0xF && recType != 0x0428; }
    uint64_t end() const { return bodyOffset + recLen; }
};

// A window [begin, end) of a stream, read forward; no read, skip or child
// window ever reaches past its end, so no length in the file can drive the
// walk beyond the bytes that hold it.
class RecordCursor {
public:
    RecordCursor(RandomAccessSource& source, uint64_t begin, uint64_t end);
    explicit RecordCursor(RandomAccessSource& source) : RecordCursor(source, 0, source.size()) {}

    bool atEnd() const { return position >= last; }
    uint64_t tell() const { return position; }
    uint64_t remaining() const { return last - position; }
    void seek(uint64_t offset, const char* what);
    void skip(uint64_t count, const char* what);
    void read(uint8_t* buffer, uint32_t count, const char* what);
    uint16_t u16(const char* what);
    uint32_t u32(const char* what);
    RecordHead head(const char* what);
    // The next `length` bytes as a window of their own; this one moves past them.
    RecordCursor window(uint64_t length, const char* what);
    // The body of a record of this window.
    RecordCursor body(const RecordHead& head, const char* what);

private:
    void need(uint64_t count, const char* what) const;

    RandomAccessSource* source;
    uint64_t first;
    uint64_t position;
    uint64_t last;
};

}  // namespace trimora::proof
