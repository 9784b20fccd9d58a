/*
 * Adapts zlib's inflate and deflate to the streams' read and write calls, with one heap-allocated
 * state per object that holds the z_stream and one block buffer. Reading pulls compressed blocks
 * from inner and inflates straight into the caller's memory. Writing gathers compressed output in
 * the buffer and passes it to inner when more room is needed, or when flush or finish drains it.
 * Both classes keep zlib's last return code, which decides whether later calls can go on.
 */
#include "zlib/ZlibStreams.h"

#include <zlib.h>

#include <array>

#include "zlib/ZlibError.h"

namespace trimora {

namespace {

constexpr uInt BUFFER_SIZE = ZLIB_BLOCK_SIZE;
// A 32 KiB window; the positive value selects the zlib header and Adler-32 trailer, where a
// negative one would give raw deflate.
constexpr int WINDOW_BITS = 15;
constexpr int MEMORY_LEVEL = 8;

}  // namespace

struct ZlibInputStream::State {
    // Zeroed, so zalloc, zfree and opaque are null and zlib uses its own allocator.
    z_stream stream{};
    int status = Z_OK;
    bool inputEnded = false;
    uint32_t position = 0;
    std::array<Bytef, BUFFER_SIZE> inputBuffer{};
};

ZlibInputStream::ZlibInputStream(InputStream& inner)
    : InputStreamDecorator(inner), state(std::make_unique<State>()) {
    z_stream& stream = state->stream;
    stream.next_in = state->inputBuffer.data();
    stream.avail_in = 0;
    int result = inflateInit(&stream);
    if (result != Z_OK) {
        throwZlibError(result, stream);
    }
}

ZlibInputStream::~ZlibInputStream() { inflateEnd(&state->stream); }

uint32_t ZlibInputStream::read(uint8_t* buffer, uint32_t count) {
    State& s = *state;
    z_stream& stream = s.stream;
    if (s.status == Z_STREAM_END) {
        return 0;
    }
    // Corrupt data stays an error: every later read throws again instead of inflating on.
    if (s.status == Z_DATA_ERROR) {
        throwZlibError(s.status, stream);
    }
    // The loop goes on until the buffer is full, so a count smaller than asked for means that the
    // data ended.
    stream.next_out = buffer;
    stream.avail_out = count;
    while (stream.avail_out > 0) {
        if (stream.avail_in == 0 && !s.inputEnded) {
            // Takes whole blocks, so inner may be read past the end marker; those extra bytes stay
            // in inputBuffer.
            uint32_t got = inner->read(s.inputBuffer.data(), BUFFER_SIZE);
            if (got == 0) {
                // Data that stops without an end marker (a sync-flush point)
                // ends here with what was produced so far.
                s.inputEnded = true;
                break;
            }
            stream.next_in = s.inputBuffer.data();
            stream.avail_in = got;
        }
        s.status = inflate(&stream, Z_NO_FLUSH);
        if (s.status != Z_OK || s.inputEnded) {
            break;
        }
    }
    if (s.status != Z_OK && s.status != Z_STREAM_END) {
        throwZlibError(s.status, stream);
    }
    uint32_t produced = count - stream.avail_out;
    s.position += produced;
    return produced;
}

int ZlibInputStream::readByte() {
    uint8_t byte = 0;
    return read(&byte, 1) == 0 ? -1 : byte;
}

// Counts inflated bytes handed out, not the compressed position in inner.
int32_t ZlibInputStream::tell() { return static_cast<int32_t>(state->position); }

struct ZlibOutputStream::State {
    z_stream stream{};
    int status = Z_OK;
    bool finished = false;
    std::array<Bytef, BUFFER_SIZE> outputBuffer{};

    void resetOutput() {
        stream.next_out = outputBuffer.data();
        stream.avail_out = BUFFER_SIZE;
    }

    // Shared by flush (Z_SYNC_FLUSH) and finish (Z_FINISH).
    void drain(OutputStream& inner, int mode) {
        stream.next_in = nullptr;
        stream.avail_in = 0;
        // After the end marker there is nothing left to compress; zlib would
        // reject a sync flush at this point.
        bool done = finished;
        while (true) {
            // Output left over from write goes first, so each deflate call below gets an empty
            // buffer.
            uInt pending = BUFFER_SIZE - stream.avail_out;
            if (pending > 0) {
                inner.write(outputBuffer.data(), pending);
                resetOutput();
            }
            if (done) {
                break;
            }
            status = deflate(&stream, mode);
            if (pending == 0 && status == Z_BUF_ERROR) {
                status = Z_OK;  // nothing to do, e.g. a second flush in a row
            }
            // Room left over means zlib has nothing more to give; a full buffer may hide more.
            // With 250 KiB waiting, the first pass writes them; if deflate then yields 40 KiB, 216
            // KiB stay free, and the second pass writes the 40 KiB and stops.
            done = stream.avail_out > 0 || status == Z_STREAM_END;
            if (status != Z_OK && status != Z_STREAM_END) {
                break;
            }
        }
        if (status != Z_OK && status != Z_STREAM_END) {
            throwZlibError(status, stream);
        }
        if (status == Z_STREAM_END) {
            finished = true;
        }
        inner.flush();
    }
};

ZlibOutputStream::ZlibOutputStream(OutputStream& inner, int level)
    : OutputStreamDecorator(inner), state(std::make_unique<State>()) {
    z_stream& stream = state->stream;
    stream.next_out = state->outputBuffer.data();
    stream.avail_out = 0;
    stream.next_in = nullptr;
    stream.avail_in = 0;
    int result = deflateInit2(&stream, level, Z_DEFLATED, WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        throwZlibError(result, stream);
    }
    state->resetOutput();
}

// Unflushed data is dropped on purpose: the owner decides with finish or
// flush whether the compressed data is complete.
ZlibOutputStream::~ZlibOutputStream() { deflateEnd(&state->stream); }

void ZlibOutputStream::write(const uint8_t* buffer, uint32_t count) {
    State& s = *state;
    z_stream& stream = s.stream;
    // zlib's interface predates const; it only reads the input.
    stream.next_in = const_cast<Bytef*>(buffer);
    stream.avail_in = count;
    // A full buffer is written only when more input needs the room, so small writes may reach
    // inner much later.
    while (stream.avail_in > 0) {
        if (stream.avail_out == 0) {
            inner->write(s.outputBuffer.data(), BUFFER_SIZE);
            s.resetOutput();
        }
        s.status = deflate(&stream, Z_NO_FLUSH);
        if (s.status != Z_OK) {
            break;
        }
    }
    // The caller's buffer need not outlive this call, so no pointer to it is kept.
    stream.next_in = nullptr;
    stream.avail_in = 0;
    if (s.status != Z_OK) {
        throwZlibError(s.status, stream);
    }
}

void ZlibOutputStream::writeByte(int value) {
    uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    write(&byte, 1);
}

void ZlibOutputStream::flush() { state->drain(*inner, Z_SYNC_FLUSH); }

// Repeating this after success only flushes inner, but writing more data afterwards throws, as
// deflate takes none after the end marker.
void ZlibOutputStream::finish() { state->drain(*inner, Z_FINISH); }

}  // namespace trimora
