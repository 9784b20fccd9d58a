#pragma once

#include <cstdint>
#include <memory>

#include "io/InputStream.h"
#include "io/LittleEndian.h"
#include "io/TempFile.h"
#include "ppt/RecordReader.h"

namespace trimora {

class BackgroundRelease;
class OLEStream;
class Progress;

// One record of a PowerPoint stream: its 8-byte header and where its body
// lies in the input. Bodies are never held in memory; they are copied from the
// input when the record is written, unless a repair supplied a replacement.
class Record {
public:
    static constexpr uint32_t HEADER_SIZE = 8;

    Record() = default;
    virtual ~Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Reads the header at the stream's position. A header cut short by the end
    // of the stream keeps zeros in the bytes not delivered.
    void readHeader(InputStream& in);
    uint32_t readHeaderAt(InputStream& in, uint32_t offset);
    // Takes a header a RecordReader read, and gives it back.
    void setHeader(const RecordHeader& header);
    RecordHeader getHeader() const { return {verAndInstance, recType, recLen, bodyOffset}; }

    // recVer 0xF marks a container, except for type 0x0428.
    bool isContainer() const { return getVersion() == 0xF && recType != 0x0428; }
    uint16_t getType() const { return recType; }
    uint32_t getLength() const { return recLen; }
    uint32_t getBodyOffset() const { return bodyOffset; }
    uint32_t getHeaderSize() const { return HEADER_SIZE; }
    uint8_t getVersion() const { return static_cast<uint8_t>(verAndInstance & 0xF); }
    uint16_t getInstance() const { return static_cast<uint16_t>(verAndInstance >> 4); }

    void setLength(uint32_t length) { recLen = length; }
    void setInstance(uint16_t instance) {
        verAndInstance = static_cast<uint16_t>(((instance & 0xFFF) << 4) | (verAndInstance & 0xF));
    }
    // The buffer (owned by the caller, alive until the record is written)
    // replaces the first `size` body bytes; the rest of the stored body follows.
    void setReplacementData(const uint8_t* data, uint32_t size);
    TempFile& getReplacementFile();
    bool hasReplacementFile() const { return replacementFile != nullptr; }
    bool hasReplacement() const { return replacementFile != nullptr || replacementData != nullptr; }
    void dropReplacement() { replacementFile.reset(); }
    void setUncompressedSize(uint32_t size) { uncompressedSize = size; }
    // Replaces the replacement file by its zlib-compressed form; false (and
    // nothing changed) on any failure. The uncompressed file goes to release
    // when given.
    bool compressReplacement(Progress* progress = nullptr, BackgroundRelease* release = nullptr);

    // Writes header and (for atoms) body; returns 8 + recLen for atoms, 8 for containers.
    uint32_t write(OutputStream& out, OLEStream& source);

private:
    void writeHeader(OutputStream& out) const;
    void writeStoredBody(OutputStream& out, OLEStream& source, uint32_t from, uint32_t count) const;

    uint32_t bodyOffset = 0;
    uint16_t verAndInstance = 0;
    uint16_t recType = 0;
    uint32_t recLen = 0;
    std::unique_ptr<TempFile> replacementFile;
    const uint8_t* replacementData = nullptr;
    uint32_t replacementSize = 0;
    uint32_t uncompressedSize = 0;
};

}  // namespace trimora
