/*
 * Supplies in-memory streams, streams that throw, and repeatable test data for the stream tests.
 * The memory streams log the size of each bulk call, so a test can check how a caller split its
 * work as well as which bytes arrived. The failing streams throw IOException from their reads or
 * writes, to show how errors travel through the code layered on top.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "errors/Exception.h"
#include "io/InputStream.h"

namespace trimora::testing_io {

// Bytes in memory, read in bulk; records what each read asked and got.
class MemoryInputStream : public InputStream {
public:
    explicit MemoryInputStream(std::vector<uint8_t> data) : data(std::move(data)) {}

    uint32_t read(uint8_t* buffer, uint32_t count) override {
        // Clamped to what is left: a request for 10 with 4 bytes left gives 4, and a read at the
        // end gives 0. The subtraction is unsigned, so position must not lie beyond data.size().
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, data.size() - position));
        std::copy_n(data.begin() + position, n, buffer);
        position += n;
        readsAsked.push_back(count);
        readsGot.push_back(n);
        return n;
    }
    int readByte() override {
        ++readByteCalls;
        // The byte is widened to int, so 0xFF comes back as 255 and stays distinct from the -1
        // that marks the end.
        return position < data.size() ? data[position++] : -1;
    }
    void seek(int32_t offset, int origin) override {
        // An origin that is neither begin nor current counts from the end: offset -1 on five bytes
        // gives position 4.
        int64_t base = origin == SEEK_FROM_BEGIN ? 0 : origin == SEEK_FROM_CURRENT ? position : data.size();
        position = static_cast<size_t>(base + offset);
    }
    int32_t tell() override { return static_cast<int32_t>(position); }
    void close() override { ++closeCalls; }
    void open() override { ++openCalls; }

    size_t left() const { return data.size() - position; }

    // One entry per read call, zero-byte reads included; the same index in readsGot tells what
    // that call returned.
    std::vector<uint32_t> readsAsked;
    std::vector<uint32_t> readsGot;
    int readByteCalls = 0;
    int closeCalls = 0;
    int openCalls = 0;

private:
    std::vector<uint8_t> data;
    size_t position = 0;
};

// Collects what is written; records the size of every write and the flushes.
class MemoryOutputStream : public OutputStream {
public:
    void flush() override { ++flushes; }
    void writeByte(int value) override {
        data.push_back(static_cast<uint8_t>(value & 0xFF));
        // A single byte is logged as a write of size 1, so the sizes add up to data.size().
        writes.push_back(1);
    }
    void write(const uint8_t* buffer, uint32_t count) override {
        data.insert(data.end(), buffer, buffer + count);
        writes.push_back(count);
    }

    std::vector<uint8_t> data;
    std::vector<uint32_t> writes;
    int flushes = 0;
};

// Fails every call, as a broken device would.
class FailingInputStream : public InputStream {
public:
    uint32_t read(uint8_t*, uint32_t) override { throw IOException(stringDetail("read failed")); }
    int readByte() override { throw IOException(stringDetail("read failed")); }
    int32_t tell() override { return 0; }
};

class FailingOutputStream : public OutputStream {
public:
    void writeByte(int) override { throw IOException(stringDetail("write failed")); }
    void write(const uint8_t*, uint32_t) override { throw IOException(stringDetail("write failed")); }
};

// The same seed gives the same bytes on each run, so a failure can be repeated.
inline std::vector<uint8_t> randomBytes(size_t size, uint32_t seed = 1234) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(generator() & 0xFF);
    }
    return bytes;
}

// Data that compresses, like the records of a presentation.
inline std::vector<uint8_t> textLikeBytes(size_t size) {
    static const char words[] = "slide shape text record container atom persist ";
    std::vector<uint8_t> bytes(size);
    std::mt19937 generator(99);
    for (size_t i = 0; i < size; ++i) {
        // Takes the letter at i, i + 1 or i + 2 of the endlessly repeated phrase; the - 1 leaves
        // out its terminating zero.
        bytes[i] = static_cast<uint8_t>(words[(i + generator() % 3) % (sizeof words - 1)]);
    }
    return bytes;
}

}  // namespace trimora::testing_io
