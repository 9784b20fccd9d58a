#include "zlib/ParallelDeflate.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "zlib/ChunkDeflater.h"
#include "zlib/DeflateWorkers.h"
#include "zlib/ZlibError.h"
#include "zlib/ZlibStreams.h"

namespace trimora {

namespace {

// Deflate, 32 KiB window, default level: what zlib writes for these settings.
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x9C};
// A piece that shrinks below 1/RUN_RATIO of its size joins a serial run:
// the few dozen bytes that ending and restarting blocks cost per piece would
// then be a noticeable share of the output.
constexpr size_t RUN_RATIO = 8;

// Pieces that shrink a lot, compressed one after the other by a single
// stream on the calling thread, without a flush between them. Such data is
// quick to compress.
class SerialRun {
public:
    SerialRun() = default;
    ~SerialRun() {
        if (initialised) {
            deflateEnd(&stream);
        }
    }
    SerialRun(const SerialRun&) = delete;
    SerialRun& operator=(const SerialRun&) = delete;

    bool isActive() const { return active; }

    // Continues the run, or begins one primed with the piece's dictionary.
    // The last piece of the stream ends the run with the final block.
    void add(const DeflateChunk& chunk, OutputStream& sink) {
        if (!active) {
            begin(chunk);
        }
        stream.next_in = const_cast<Bytef*>(chunk.data());  // zlib only reads it
        stream.avail_in = chunk.dataSize;
        compress(chunk.last ? Z_FINISH : Z_NO_FLUSH, sink);
        if (chunk.last) {
            active = false;
            drain(sink);
        }
    }

    // Ends the run on a byte boundary, so that pieces compressed apart can follow.
    void end(OutputStream& sink) {
        if (active) {
            active = false;
            compress(Z_SYNC_FLUSH, sink);
            drain(sink);
        }
    }

private:
    void begin(const DeflateChunk& chunk) {
        if (!initialised) {
            initRawDeflate(stream);
            initialised = true;
            out.resize(ZLIB_BLOCK_SIZE);
        }
        int status = deflateReset(&stream);
        if (status == Z_OK && chunk.dictionarySize > 0) {
            status = deflateSetDictionary(&stream, chunk.dictionary(), chunk.dictionarySize);
        }
        if (status != Z_OK) {
            throwZlibError(status, stream);
        }
        active = true;
    }

    void compress(int flush, OutputStream& sink) {
        // Without a flush, zlib is called only while input remains: what it
        // holds back comes out with later calls, and a call that can do
        // nothing would be an error.
        bool done = flush == Z_NO_FLUSH && stream.avail_in == 0;
        while (!done) {
            if (used == out.size()) {
                drain(sink);
            }
            stream.next_out = out.data() + used;
            stream.avail_out = static_cast<uInt>(out.size() - used);
            const int status = deflate(&stream, flush);
            used = out.size() - stream.avail_out;
            if (status == Z_STREAM_END) {
                break;
            }
            if (status != Z_OK) {
                throwZlibError(status, stream);
            }
            done = flush == Z_NO_FLUSH ? stream.avail_in == 0 : flush == Z_SYNC_FLUSH && stream.avail_out > 0;
        }
        stream.next_in = nullptr;
        stream.avail_in = 0;
    }

    void drain(OutputStream& sink) {
        if (used > 0) {
            sink.write(out.data(), static_cast<uint32_t>(used));
            used = 0;
        }
    }

    z_stream stream{};
    bool initialised = false;
    bool active = false;
    std::vector<uint8_t> out;
    size_t used = 0;
};

}  // namespace

struct ParallelZlibOutputStream::State {
    State(OutputStream& sink, unsigned threads)
        : sink(sink), workers(threads == 0 ? defaultDeflateThreads() : threads) {
        maxInFlight = 2 * size_t{workers.size()};
        filling = takeChunk();
    }

    // Runs an operation; after a failure every operation fails the same way.
    template <typename Operation>
    auto guarded(Operation operation) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        try {
            return operation();
        } catch (...) {
            failure = std::current_exception();
            throw;
        }
    }

    void failIfFinished() const {
        if (finished) {
            throw IOException(zlibDetail(Z_STREAM_ERROR, ""));
        }
    }

    std::unique_ptr<DeflateChunk> takeChunk() {
        if (spare.empty()) {
            return std::make_unique<DeflateChunk>(PARALLEL_CHUNK_SIZE);
        }
        std::unique_ptr<DeflateChunk> chunk = std::move(spare.back());
        spare.pop_back();
        chunk->reset();
        return chunk;
    }

    // A new piece to fill, primed with the end of the current one.
    std::unique_ptr<DeflateChunk> nextChunk() {
        std::unique_ptr<DeflateChunk> next = takeChunk();
        next->follow(*filling);
        return next;
    }

    // Hands the piece being filled to the workers and fills `next` from now on.
    void advance(std::unique_ptr<DeflateChunk> next) {
        submit(std::move(filling), false);
        filling = std::move(next);
    }

    void submit(std::unique_ptr<DeflateChunk> chunk, bool last) {
        chunk->last = last;
        while (inFlight.size() >= maxInFlight) {
            emitOldest();
        }
        // Owned by inFlight before a worker can see it.
        inFlight.push_back(std::move(chunk));
        workers.submit(*inFlight.back());
    }

    void emitOldest() {
        DeflateChunk& chunk = *inFlight.front();
        workers.waitFor(chunk);
        if (chunk.error) {
            std::rethrow_exception(chunk.error);
        }
        emit(chunk);
        spare.push_back(std::move(inFlight.front()));
        inFlight.pop_front();
    }

    void emitAll() {
        while (!inFlight.empty()) {
            emitOldest();
        }
    }

    void emit(const DeflateChunk& chunk) {
        writeHeader();
        adler = adler32_combine(adler, chunk.adler, static_cast<z_off_t>(chunk.dataSize));
        if (joinsRun(chunk)) {
            run.add(chunk, sink);
            return;
        }
        run.end(sink);
        sink.write(chunk.output.data(), static_cast<uint32_t>(chunk.output.size()));
    }

    // A short piece (the last, or one cut by flush) would cost more to start
    // anew than it can gain: it carries on a run that is going.
    bool joinsRun(const DeflateChunk& chunk) const {
        return chunk.deflated && (chunk.output.size() * RUN_RATIO < chunk.dataSize ||
                                  (run.isActive() && chunk.dataSize < chunk.capacity()));
    }

    void writeHeader() {
        if (!headerWritten) {
            sink.write(ZLIB_HEADER, sizeof ZLIB_HEADER);
            headerWritten = true;
        }
    }

    void writeTrailer() {
        uint8_t trailer[4];
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<uint8_t>(adler >> (24 - 8 * i));  // big-endian
        }
        sink.write(trailer, sizeof trailer);
    }

    OutputStream& sink;
    std::deque<std::unique_ptr<DeflateChunk>> inFlight;  // in stream order
    std::vector<std::unique_ptr<DeflateChunk>> spare;
    std::unique_ptr<DeflateChunk> filling;
    SerialRun run;
    uLong adler = 1;
    bool headerWritten = false;
    bool finished = false;
    std::exception_ptr failure;
    size_t maxInFlight = 0;
    // Last, so that it is destroyed first: no worker still holds a piece
    // when the pieces go.
    DeflateWorkers workers;
};

ParallelZlibOutputStream::ParallelZlibOutputStream(OutputStream& inner, unsigned threads)
    : OutputStreamDecorator(inner), state(std::make_unique<State>(inner, threads)) {}

ParallelZlibOutputStream::~ParallelZlibOutputStream() = default;

void ParallelZlibOutputStream::write(const uint8_t* buffer, uint32_t count) {
    State& s = *state;
    s.guarded([&] {
        s.failIfFinished();
        while (count > 0) {
            // A full piece waits until more data shows it is not the last.
            if (s.filling->isFull()) {
                s.advance(s.nextChunk());
            }
            DeflateChunk& chunk = *s.filling;
            const uint32_t taken = std::min(count, chunk.capacity() - chunk.dataSize);
            std::memcpy(chunk.data() + chunk.dataSize, buffer, taken);
            chunk.dataSize += taken;
            buffer += taken;
            count -= taken;
        }
    });
}

void ParallelZlibOutputStream::writeByte(int value) {
    const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    write(&byte, 1);
}

uint64_t ParallelZlibOutputStream::writeFrom(InputStream& input) {
    State& s = *state;
    return s.guarded([&] {
        s.failIfFinished();
        uint64_t total = 0;
        for (;;) {
            if (s.filling->isFull()) {
                std::unique_ptr<DeflateChunk> next = s.nextChunk();
                const uint32_t got = input.read(next->data(), next->capacity());
                if (got == 0) {
                    s.spare.push_back(std::move(next));
                    return total;
                }
                next->dataSize = got;
                total += got;
                s.advance(std::move(next));
                if (got < s.filling->capacity()) {
                    return total;
                }
                continue;
            }
            DeflateChunk& chunk = *s.filling;
            const uint32_t space = chunk.capacity() - chunk.dataSize;
            const uint32_t got = input.read(chunk.data() + chunk.dataSize, space);
            chunk.dataSize += got;
            total += got;
            if (got < space) {
                return total;
            }
        }
    });
}

void ParallelZlibOutputStream::flush() {
    State& s = *state;
    s.guarded([&] {
        if (!s.finished) {
            if (s.filling->dataSize > 0) {
                s.advance(s.nextChunk());
            }
            s.emitAll();
            s.writeHeader();
            s.run.end(s.sink);
        }
        s.sink.flush();
    });
}

void ParallelZlibOutputStream::finish() {
    State& s = *state;
    s.guarded([&] {
        if (!s.finished) {
            s.submit(std::move(s.filling), true);
            s.emitAll();
            s.writeTrailer();
            s.finished = true;
        }
        s.sink.flush();
    });
}

uint64_t deflateParallel(InputStream& input, OutputStream& output) {
    ParallelZlibOutputStream deflater(output);
    const uint64_t total = deflater.writeFrom(input);
    deflater.finish();
    return total;
}

}  // namespace trimora
