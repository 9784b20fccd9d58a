#pragma once

#include <cstdint>

namespace trimora {

// Origins of seek: from the beginning, the current position, the end.
enum SeekOrigin : int { SEEK_FROM_BEGIN = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

// Source of bytes. End of data is a short count from read, -1 from readByte.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void close() {}
    virtual void open() {}
    // Stores up to count bytes; fewer only at the end of the data.
    virtual uint32_t read(uint8_t* buffer, uint32_t count);
    // Next byte as 0..255, or -1 at the end of the data.
    virtual int readByte() = 0;
    virtual void seek(int32_t offset, int origin);
    virtual uint32_t skip(uint32_t count);
    virtual int32_t tell() = 0;
};

// Sink of bytes. Every failure throws; there are no partial writes.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual void flush() {}
    virtual void writeByte(int value) = 0;
    virtual void write(const uint8_t* buffer, uint32_t count);
};

// Passes everything to a stream it does not own; inner must outlive it.
class InputStreamDecorator : public InputStream {
public:
    explicit InputStreamDecorator(InputStream& inner) : inner(&inner) {}
    uint32_t read(uint8_t* buffer, uint32_t count) override { return inner->read(buffer, count); }
    int readByte() override { return inner->readByte(); }
    void seek(int32_t offset, int origin) override { inner->seek(offset, origin); }
    int32_t tell() override { return inner->tell(); }

protected:
    InputStream* inner;
};

// Passes everything to a stream it does not own, and flushes it once when
// destroyed so a chain torn down from the top gets its data out.
class OutputStreamDecorator : public OutputStream {
public:
    explicit OutputStreamDecorator(OutputStream& inner) : inner(&inner) {}
    ~OutputStreamDecorator() override;
    void flush() override { inner->flush(); }
    void writeByte(int value) override { inner->writeByte(value); }
    void write(const uint8_t* buffer, uint32_t count) override { inner->write(buffer, count); }

protected:
    OutputStream* inner;
};

// Delivers at most `limit` bytes of inner, counted from the first read.
class LimitedInputStream : public InputStreamDecorator {
public:
    LimitedInputStream(InputStream& inner, uint32_t limit) : InputStreamDecorator(inner), remaining(limit) {}
    int readByte() override;
    uint32_t read(uint8_t* buffer, uint32_t count) override;
    uint32_t skip(uint32_t count) override;
    uint32_t getRemaining() const { return remaining; }

private:
    uint32_t remaining;
};

// Bulk data moves in pieces this large: few calls per mebibyte, and still a
// small fixed amount of memory. Buffers of this size belong on the heap.
constexpr uint32_t COPY_CHUNK_SIZE = 256 * 1024;

// Copies input to output in COPY_CHUNK_SIZE chunks until the first short read.
uint32_t copyStream(InputStream& input, OutputStream& output);

}  // namespace trimora
