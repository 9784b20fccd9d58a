#pragma once

#include <cstdint>
#include <memory>

#include "io/InputStream.h"

namespace trimora {

// Compressed data moves between a zlib stream and inner in blocks this large.
constexpr uint32_t ZLIB_BLOCK_SIZE = 256 * 1024;

// Inflates zlib-format data (RFC 1950) read from inner, ZLIB_BLOCK_SIZE bytes
// at a time.
// Failures: IOException with a ZlibErrorDetail.
class ZlibInputStream : public InputStreamDecorator {
public:
    explicit ZlibInputStream(InputStream& inner);
    ~ZlibInputStream() override;
    ZlibInputStream(const ZlibInputStream&) = delete;
    ZlibInputStream& operator=(const ZlibInputStream&) = delete;

    uint32_t read(uint8_t* buffer, uint32_t count) override;
    int readByte() override;
    int32_t tell() override;

private:
    struct State;
    std::unique_ptr<State> state;
};

// Deflates what is written into inner as zlib-format data (window bits 15,
// memory level 8, default strategy). Call finish (or flush) before destroying:
// unflushed data is dropped. Failures: IOException with a ZlibErrorDetail.
class ZlibOutputStream : public OutputStreamDecorator {
public:
    ZlibOutputStream(OutputStream& inner, int level = -1);
    ~ZlibOutputStream() override;
    ZlibOutputStream(const ZlibOutputStream&) = delete;
    ZlibOutputStream& operator=(const ZlibOutputStream&) = delete;

    void write(const uint8_t* buffer, uint32_t count) override;
    void writeByte(int value) override;
    void flush() override;
    void finish();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace trimora
