/*
 * Walks length-prefixed records inside a bounded window of a byte source and throws RecordOverrun
 * as soon as something would leave it. Reads, skips and child windows pass through one bounds
 * check, while a seek tests both edges itself. Reading a header leaves the position at the body,
 * which a caller then takes as a child window or skips.
 */
#include "proof/RecordCursor.h"

#include <algorithm>

#include "io/LittleEndian.h"

namespace trimora::proof {

RecordCursor::RecordCursor(RandomAccessSource& source, uint64_t begin, uint64_t end)
    : source(&source),
      first(std::min(begin, source.size())),
      position(first),
      last(std::max(first, std::min(end, source.size()))) {}

void RecordCursor::need(uint64_t count, const char* what) const {
    // The subtraction cannot wrap, as position stays between first and last; position + count
    // could.
    if (count > last - position) {
        throw RecordOverrun{what};
    }
}

void RecordCursor::seek(uint64_t offset, const char* what) {
    if (offset < first || offset > last) {
        throw RecordOverrun{what};
    }
    position = offset;
}

void RecordCursor::skip(uint64_t count, const char* what) {
    need(count, what);
    position += count;
}

void RecordCursor::read(uint8_t* buffer, uint32_t count, const char* what) {
    need(count, what);
    // A short read counts as an overrun too, and the position then stays where it was.
    if (count > 0 && source->readAt(position, buffer, count) != count) {
        throw RecordOverrun{what};
    }
    position += count;
}

uint16_t RecordCursor::u16(const char* what) {
    uint8_t bytes[2];
    read(bytes, 2, what);
    return readLE16(bytes);
}

uint32_t RecordCursor::u32(const char* what) {
    uint8_t bytes[4];
    read(bytes, 4, what);
    return readLE32(bytes);
}

RecordHead RecordCursor::head(const char* what) {
    uint8_t bytes[RecordHead::SIZE];
    read(bytes, RecordHead::SIZE, what);
    RecordHead head;
    head.verAndInstance = readLE16(bytes);
    head.recType = readLE16(bytes + 2);
    head.recLen = readLE32(bytes + 4);
    head.bodyOffset = position;
    return head;
}

RecordCursor RecordCursor::window(uint64_t length, const char* what) {
    need(length, what);
    RecordCursor child(*source, position, position + length);
    position += length;
    return child;
}

RecordCursor RecordCursor::body(const RecordHead& head, const char* what) {
    seek(head.bodyOffset, what);
    return window(head.recLen, what);
}

}  // namespace trimora::proof
