#pragma once

#include <cstdint>
#include <memory>

#include "io/InputStream.h"

namespace trimora {

// Input is compressed in pieces of this size, each by one worker thread.
constexpr uint32_t PARALLEL_CHUNK_SIZE = 128 * 1024;

// Deflates what is written into inner as one zlib stream (RFC 1950), using
// every processor: the data is cut into PARALLEL_CHUNK_SIZE pieces that are
// compressed at once at zlib's default level, each primed with the 32 KiB
// before it, and joined in order with one Adler-32 over all of it. Pieces
// that would not shrink (pictures, compressed data) are stored as they are,
// at about the cost of a copy; runs of pieces that shrink a lot are
// compressed as one, as zlib itself would. Memory stays fixed: a few pieces
// per thread are in flight, whatever the size of the data.
//
// Call finish before destroying: unfinished data is dropped, like
// ZlibOutputStream's. inner is written by the calling thread only. Failures
// (zlib's as IOException with a ZlibErrorDetail, inner's unchanged, those of
// a worker carried over) reach the caller of write, flush or finish; after
// one, every call fails the same way. No thread outlives the object.
class ParallelZlibOutputStream : public OutputStreamDecorator {
public:
    // threads 0: one per processor.
    explicit ParallelZlibOutputStream(OutputStream& inner, unsigned threads = 0);
    ~ParallelZlibOutputStream() override;
    ParallelZlibOutputStream(const ParallelZlibOutputStream&) = delete;
    ParallelZlibOutputStream& operator=(const ParallelZlibOutputStream&) = delete;

    void write(const uint8_t* buffer, uint32_t count) override;
    void writeByte(int value) override;
    // Everything written so far can be inflated from what inner received
    // (the data ends on a byte boundary, as after a sync flush); inner is
    // flushed.
    void flush() override;
    // Completes the zlib stream (final block, Adler-32) and flushes inner.
    // Nothing may be written after it.
    void finish();
    // Reads input to its end straight into the pieces; returns the byte count.
    uint64_t writeFrom(InputStream& input);

private:
    struct State;
    std::unique_ptr<State> state;
};

// Compresses input to its end into output as one finished zlib stream;
// returns the number of uncompressed bytes.
uint64_t deflateParallel(InputStream& input, OutputStream& output);

}  // namespace trimora
