#pragma once

#include <zlib.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "zlib/CompressibilityProbe.h"

namespace trimora {

// Deflate's window: the history one chunk may refer to in the chunk before.
constexpr uint32_t DEFLATE_WINDOW = 32 * 1024;

// One piece of a stream that is deflated on its own: its input with up to
// DEFLATE_WINDOW bytes of the data before it right in front (the dictionary),
// and, once compressed, raw deflate blocks that end on a byte boundary.
struct DeflateChunk {
    explicit DeflateChunk(uint32_t capacity);

    uint8_t* data() { return buffer.data() + DEFLATE_WINDOW; }
    const uint8_t* data() const { return buffer.data() + DEFLATE_WINDOW; }
    const uint8_t* dictionary() const { return data() - dictionarySize; }
    uint32_t capacity() const { return static_cast<uint32_t>(buffer.size() - DEFLATE_WINDOW); }
    bool isFull() const { return dataSize == capacity(); }
    // Makes the last DEFLATE_WINDOW bytes up to the end of `previous` this
    // chunk's dictionary, and empties the chunk.
    void follow(const DeflateChunk& previous);
    void reset();

    std::vector<uint8_t> buffer;
    uint32_t dictionarySize = 0;
    uint32_t dataSize = 0;
    // The end of the stream: the output ends with the final block.
    bool last = false;

    std::vector<uint8_t> output;
    uLong adler = 1;         // Adler-32 of the data alone
    bool deflated = false;   // else output holds stored blocks
    bool done = false;
    std::exception_ptr error;
};

// The compressor of one worker: deflates a chunk at zlib's default level,
// primed with its dictionary and ended with a sync flush (or the final
// block), unless the data would not shrink; then the chunk is stored.
class ChunkDeflater {
public:
    ChunkDeflater();
    ~ChunkDeflater();
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;

    void compress(DeflateChunk& chunk);

private:
    void deflateChunk(DeflateChunk& chunk);

    z_stream stream{};
    CompressibilityProbe probe;
};

// Opens a raw deflate stream with the system's settings (default level,
// 32 KiB window, memory level 8, default strategy); throws on failure.
void initRawDeflate(z_stream& stream);

// Appends `size` bytes as stored blocks, the last one final if `last`.
void appendStoredBlocks(std::vector<uint8_t>& out, const uint8_t* data, size_t size, bool last);

// What appendStoredBlocks adds for `size` bytes.
size_t storedSize(size_t size);

}  // namespace trimora
