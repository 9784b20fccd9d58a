#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace trimora {

// Bytes that can be read at any offset, in any order.
class RandomAccessSource {
public:
    virtual ~RandomAccessSource() = default;
    virtual uint64_t size() const = 0;
    // Stores up to count bytes from offset; fewer only at the end of the
    // data, none at or past it. Failures throw IOException.
    virtual size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) = 0;
};

// Bytes held in memory.
class MemorySource : public RandomAccessSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
    uint64_t size() const override { return bytes.size(); }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override;

private:
    std::vector<uint8_t> bytes;
};

// An open file read with pread: the descriptor's offset is left alone, and
// the descriptor is not owned. Failures: IOException with the errno.
class FileSource : public RandomAccessSource {
public:
    FileSource(int fd, uint64_t size) : fd(fd), fileSize(size) {}
    uint64_t size() const override { return fileSize; }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override;

private:
    int fd;
    uint64_t fileSize;
};

// Another source with some 4-byte fields read as FF FF FF FF: allocation
// entries a reader must see as free without anyone rewriting the file.
class FreedEntriesSource : public RandomAccessSource {
public:
    FreedEntriesSource(std::shared_ptr<RandomAccessSource> inner, std::vector<uint64_t> entryOffsets);
    uint64_t size() const override { return inner->size(); }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override;

private:
    std::shared_ptr<RandomAccessSource> inner;
    std::vector<uint64_t> entries;  // sorted
};

}  // namespace trimora
