/*
 * Compresses chunks one by one into pieces of raw deflate data that can be joined into one stream.
 * Each piece ends on a byte boundary, and only the chunk marked last closes the stream. A chunk
 * may take the end of its predecessor's input as dictionary, so matches can reach back across the
 * border. Data that does not shrink is written as stored blocks instead.
 */
#include "zlib/ChunkDeflater.h"

#include <algorithm>
#include <cstring>

#include "zlib/ZlibError.h"

namespace trimora {

namespace {

constexpr size_t STORED_BLOCK_MAX = 65535;
constexpr size_t STORED_HEADER_SIZE = 5;  // block type byte, LEN, NLEN
constexpr int MEMORY_LEVEL = 8;

}  // namespace

DeflateChunk::DeflateChunk(uint32_t capacity) : buffer(DEFLATE_WINDOW + size_t{capacity}) {
    output.reserve(storedSize(capacity) + 64);
}

// previous must be a different chunk whose input is still in its buffer. If it holds 100
// dictionary bytes and 50 data bytes, the history is those 150 bytes, window permitting, placed
// directly before this chunk's data.
void DeflateChunk::follow(const DeflateChunk& previous) {
    reset();
    const uint32_t history = std::min(DEFLATE_WINDOW, previous.dictionarySize + previous.dataSize);
    std::memcpy(data() - history, previous.data() + previous.dataSize - history, history);
    dictionarySize = history;
}

void DeflateChunk::reset() {
    dictionarySize = 0;
    dataSize = 0;
    last = false;
    output.clear();
    // 1 is the Adler-32 value of empty input.
    adler = 1;
    deflated = false;
    done = false;
    error = nullptr;
}

void initRawDeflate(z_stream& stream) {
    // Negative window bits select raw deflate, without zlib header or checksum, which is why
    // compress computes the Adler-32 itself.
    const int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, MEMORY_LEVEL,
                                    Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        throwZlibError(status, stream);
    }
}

size_t storedSize(size_t size) {
    // Rounds up, with at least one block: 65535 bytes need one and take 65540, 65536 bytes need
    // two and take 65546, and an empty chunk takes 5.
    const size_t blocks = std::max<size_t>(1, (size + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX);
    return size + blocks * STORED_HEADER_SIZE;
}

void appendStoredBlocks(std::vector<uint8_t>& out, const uint8_t* data, size_t size, bool last) {
    // Every chunk starts on a byte boundary, so the three header bits and the
    // padding after them make one byte: BFINAL, then type 00.
    size_t at = 0;
    // The body runs once even for size 0, so an empty last chunk still emits a block carrying the
    // final bit.
    do {
        const size_t length = std::min(STORED_BLOCK_MAX, size - at);
        const bool final = last && at + length == size;
        const auto len = static_cast<uint16_t>(length);
        // Lengths are little-endian and NLEN is the complement of LEN: length 5 gives 05 00 FA FF
        // after the type byte.
        const uint8_t header[STORED_HEADER_SIZE] = {
            static_cast<uint8_t>(final ? 1 : 0), static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(~len & 0xFF), static_cast<uint8_t>((~len >> 8) & 0xFF)};
        out.insert(out.end(), header, header + STORED_HEADER_SIZE);
        out.insert(out.end(), data + at, data + at + length);
        at += length;
    } while (at < size);
}

ChunkDeflater::ChunkDeflater() { initRawDeflate(stream); }

ChunkDeflater::~ChunkDeflater() { deflateEnd(&stream); }

void ChunkDeflater::compress(DeflateChunk& chunk) {
    // Starts from 1 for each chunk, so the value covers this chunk's data alone.
    chunk.adler = adler32(1, chunk.data(), chunk.dataSize);
    chunk.output.clear();
    if (!probe.isIncompressible(chunk.data(), chunk.dataSize)) {
        deflateChunk(chunk);
        // Deflate keeps its gains even on stubborn data; keep them only when
        // they are gains.
        if (chunk.dataSize == 0 || chunk.output.size() <= storedSize(chunk.dataSize)) {
            chunk.deflated = true;
            return;
        }
        chunk.output.clear();
    }
    chunk.deflated = false;
    appendStoredBlocks(chunk.output, chunk.data(), chunk.dataSize, chunk.last);
}

void ChunkDeflater::deflateChunk(DeflateChunk& chunk) {
    // The reset keeps the settings and memory but forgets the previous chunk, so the dictionary
    // has to be set after it and before the first deflate call.
    int status = deflateReset(&stream);
    if (status == Z_OK && chunk.dictionarySize > 0) {
        status = deflateSetDictionary(&stream, chunk.dictionary(), chunk.dictionarySize);
    }
    if (status != Z_OK) {
        throwZlibError(status, stream);
    }
    std::vector<uint8_t>& out = chunk.output;
    out.resize(std::max<size_t>(out.capacity(), deflateBound(&stream, chunk.dataSize) + 16));
    stream.next_in = chunk.data();
    stream.avail_in = chunk.dataSize;
    size_t produced = 0;
    // A sync flush pads to a byte boundary and leaves the stream open for the next chunk; Z_FINISH
    // sets the final bit.
    const int flush = chunk.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (produced == out.size()) {
            out.resize(out.size() * 2);
        }
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        status = deflate(&stream, flush);
        produced = out.size() - stream.avail_out;
        // On a sync flush, Z_OK with a full buffer may mean that output is still pending; only
        // room left over shows that the flush is complete.
        if (status == Z_STREAM_END || (status == Z_OK && flush == Z_SYNC_FLUSH && stream.avail_out > 0)) {
            break;
        }
        if (status != Z_OK) {
            throwZlibError(status, stream);
        }
    }
    stream.next_in = nullptr;
    stream.avail_in = 0;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end());
}

}  // namespace trimora
