/*
 * Supplies fallbacks so that a concrete stream need only move single bytes: bulk read and write
 * loop over readByte and writeByte, and skip loops over read. The limiting reader draws one
 * allowance down across its calls, and the copy loop drives both ends in chunks. These loops take
 * a short count as the end of the data, so an override that returns short early ends a skip or
 * copy early.
 */
#include "io/InputStream.h"

#include <algorithm>
#include <memory>

#include "errors/Exception.h"

namespace trimora {

uint32_t InputStream::read(uint8_t* buffer, uint32_t count) {
    uint32_t stored = 0;
    while (stored < count) {
        int value = readByte();
        if (value == -1) {
            break;
        }
        buffer[stored++] = static_cast<uint8_t>(value & 0xFF);
    }
    return stored;
}

void InputStream::seek(int32_t, int) { throw SeekNotSupportedException(); }

uint32_t InputStream::skip(uint32_t count) {
    uint8_t scratch[512];
    uint32_t skipped = 0;
    while (skipped < count) {
        uint32_t want = std::min<uint32_t>(count - skipped, sizeof scratch);
        uint32_t got = read(scratch, want);
        skipped += got;
        if (got < want) {
            break;
        }
    }
    return skipped;
}

void OutputStream::write(const uint8_t* buffer, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        writeByte(buffer[i]);
    }
}

OutputStreamDecorator::~OutputStreamDecorator() {
    try {
        inner->flush();
    } catch (...) {
        // A destructor must not throw; owners flush explicitly where it matters.
    }
}

int LimitedInputStream::readByte() {
    if (remaining == 0) {
        return -1;
    }
    int value = inner->readByte();
    if (value != -1) {
        --remaining;
    }
    return value;
}

uint32_t LimitedInputStream::read(uint8_t* buffer, uint32_t count) {
    uint32_t got = inner->read(buffer, std::min(count, remaining));
    // The clamp keeps the allowance from wrapping below zero.
    remaining -= std::min(got, remaining);
    return got;
}

uint32_t LimitedInputStream::skip(uint32_t count) {
    // The base loop calls the virtual read above, which does the counting; subtracting here too
    // would count twice. With 10 remaining, skip(50) reads 10 and leaves 0.
    return InputStream::skip(std::min(count, remaining));
}

uint32_t copyStream(InputStream& input, OutputStream& output) {
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(COPY_CHUNK_SIZE);
    uint32_t total = 0;
    uint32_t n = 0;
    do {
        n = input.read(buffer.get(), COPY_CHUNK_SIZE);
        output.write(buffer.get(), n);
        total += n;
    } while (n == COPY_CHUNK_SIZE);
    return total;
}

}  // namespace trimora
