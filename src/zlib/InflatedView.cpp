#include "zlib/InflatedView.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/FileDescriptor.h"
#include "io/TempFile.h"
#include "zlib/ZlibError.h"

namespace trimora {

namespace {

constexpr size_t WINDOW_SIZE = 32768;
constexpr int ZLIB_WINDOW_BITS = 15;
constexpr size_t FIRST_PASS_INPUT = 64 * 1024;
// Small, for the compressed data may itself be a view that inflates what it
// is asked for.
constexpr size_t RESUMED_INPUT = 16 * 1024;
constexpr uint64_t NO_CHUNK = UINT64_MAX;
// Once in a file, the view is written and read back in pieces this large.
constexpr size_t FILE_PIECE = 256 * 1024;

[[noreturn]] void throwEndedEarly() {
    throw IOException(stringDetail("Compressed data ended before its inflated size"));
}

// One zlib inflater, ended once.
class Inflater {
public:
    Inflater() = default;
    ~Inflater() { end(); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Gives back zlib's memory; start begins afresh.
    void end() {
        if (live) {
            inflateEnd(&stream);
            live = false;
        }
    }

    // windowBits as inflateInit2 takes them: 15 for zlib data, -15 for raw deflate data.
    void start(int windowBits) {
        const int status = live ? inflateReset2(&stream, windowBits) : inflateInit2(&stream, windowBits);
        if (status != Z_OK) {
            throwZlibError(status, stream);
        }
        live = true;
        stream.next_in = nullptr;
        stream.avail_in = 0;
    }

    z_stream stream{};

private:
    bool live = false;
};

// Where inflating can start over: a deflate block boundary.
struct AccessPoint {
    uint64_t in;   // the first compressed byte wholly after the boundary
    uint64_t out;  // inflated bytes before the boundary
    int bits;      // low bits of the byte before `in` that belong after the boundary
    std::vector<uint8_t> window;  // the inflated bytes just before `out`, up to 32 KiB
};

struct Chunk {
    uint64_t index = NO_CHUNK;
    size_t length = 0;
    uint64_t lastUse = 0;
    std::vector<uint8_t> bytes;
};

uint64_t saturatingProduct(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

}  // namespace

InflatedViewTooCostly::InflatedViewTooCostly()
    : IOException(stringDetail("Inflated data read too far out of order")) {}

struct InflatedView::Impl {
    std::shared_ptr<RandomAccessSource> compressed;
    InflatedViewLimits limits;
    uint64_t inflatedSize = 0;
    std::vector<AccessPoint> points;

    // The inflater of reads, which may go on from where it stopped.
    Inflater inflater;
    bool cursorValid = false;
    uint64_t cursorIn = 0;
    uint64_t cursorOut = 0;
    std::vector<uint8_t> input;

    std::vector<Chunk> chunks;
    uint64_t uses = 0;
    uint64_t work = 0;
    uint64_t budget = 0;
    bool tooCostly = false;

    std::unique_ptr<TempFile> file;
    FileDescriptor fileDescriptor;
    std::unique_ptr<FileSource> fileSource;

    void firstPass(uint64_t outputLimit, const InputMeter& onInput);
    void addPoint(uint64_t in, uint64_t out, int bits, const std::vector<uint8_t>& ring);
    void resumeAt(const AccessPoint& point);
    void inflateInto(uint8_t* target, size_t count);
    const Chunk& chunkAt(uint64_t index);
    // Inflates `length` bytes from `start` (a chunk) into target, within the budget.
    void inflateChunk(uint64_t start, size_t length, uint8_t* target);
};

// zlib's documented way to index a stream: inflate with Z_BLOCK, which
// returns at each block boundary, and note the boundaries that lie far
// enough apart together with the window a restart needs.
void InflatedView::Impl::firstPass(uint64_t outputLimit, const InputMeter& onInput) {
    const uint64_t spacing = std::max(limits.minPointSpacing, outputLimit / std::max<uint64_t>(limits.maxPoints, 1) + 1);
    Inflater pass;
    pass.start(ZLIB_WINDOW_BITS);
    z_stream& z = pass.stream;
    std::vector<uint8_t> buffer(FIRST_PASS_INPUT);
    std::vector<uint8_t> ring(WINDOW_SIZE);
    uint64_t read = 0;
    uint64_t in = 0;
    uint64_t out = 0;
    bool inputEnded = false;
    while (out < outputLimit) {
        if (z.avail_in == 0 && !inputEnded) {
            const size_t got = compressed->readAt(read, buffer.data(), buffer.size());
            read += got;
            inputEnded = got == 0;
            if (onInput && got > 0) {
                onInput(got);
            }
            z.next_in = buffer.data();
            z.avail_in = static_cast<uInt>(got);
        }
        const size_t at = out % WINDOW_SIZE;
        const uInt room = static_cast<uInt>(std::min<uint64_t>(WINDOW_SIZE - at, outputLimit - out));
        z.next_out = ring.data() + at;
        z.avail_out = room;
        const uInt offered = z.avail_in;
        const int status = inflate(&z, Z_BLOCK);
        in += offered - z.avail_in;
        out += room - z.avail_out;
        // Data that stops without an end marker ends where inflating it
        // stops; zlib may still hold output when the input runs out.
        if (status == Z_STREAM_END || (status == Z_BUF_ERROR && inputEnded)) {
            break;
        }
        if (status != Z_OK) {
            throwZlibError(status, z);
        }
        const bool atBoundary = (z.data_type & 128) != 0 && (z.data_type & 64) == 0;
        if (atBoundary && (points.empty() || out - points.back().out >= spacing)) {
            addPoint(in, out, z.data_type & 7, ring);
        }
    }
    inflatedSize = out;
}

void InflatedView::Impl::addPoint(uint64_t in, uint64_t out, int bits, const std::vector<uint8_t>& ring) {
    AccessPoint point{in, out, bits, {}};
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(out, WINDOW_SIZE));
    if (kept > 0) {
        point.window.resize(kept);
        const size_t start = static_cast<size_t>((out - kept) % WINDOW_SIZE);
        const size_t first = std::min(kept, WINDOW_SIZE - start);
        std::memcpy(point.window.data(), ring.data() + start, first);
        std::memcpy(point.window.data() + first, ring.data(), kept - first);
    }
    points.push_back(std::move(point));
}

void InflatedView::Impl::resumeAt(const AccessPoint& point) {
    cursorValid = false;
    inflater.start(-ZLIB_WINDOW_BITS);
    z_stream& z = inflater.stream;
    if (point.bits != 0) {
        uint8_t byte = 0;
        if (compressed->readAt(point.in - 1, &byte, 1) != 1) {
            throwEndedEarly();
        }
        if (const int status = inflatePrime(&z, point.bits, byte >> (8 - point.bits)); status != Z_OK) {
            throwZlibError(status, z);
        }
    }
    if (!point.window.empty()) {
        const int status = inflateSetDictionary(&z, point.window.data(), static_cast<uInt>(point.window.size()));
        if (status != Z_OK) {
            throwZlibError(status, z);
        }
    }
    cursorIn = point.in;
    cursorOut = point.out;
}

void InflatedView::Impl::inflateInto(uint8_t* target, size_t count) {
    z_stream& z = inflater.stream;
    z.next_out = target;
    z.avail_out = static_cast<uInt>(count);
    while (z.avail_out > 0) {
        bool inputEnded = false;
        if (z.avail_in == 0) {
            input.resize(RESUMED_INPUT);
            const size_t got = compressed->readAt(cursorIn, input.data(), input.size());
            cursorIn += got;
            inputEnded = got == 0;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(got);
        }
        // Without more input zlib may still have output to give (the rest of
        // a match, symbols in its bit buffer); only no progress at all ends it.
        const int status = inflate(&z, Z_NO_FLUSH);
        if ((status == Z_STREAM_END && z.avail_out > 0) || (status == Z_BUF_ERROR && inputEnded)) {
            throwEndedEarly();
        }
        if (status != Z_OK && status != Z_STREAM_END) {
            throwZlibError(status, z);
        }
    }
    cursorOut += count;
}

const Chunk& InflatedView::Impl::chunkAt(uint64_t index) {
    ++uses;
    for (Chunk& chunk : chunks) {
        if (chunk.index == index) {
            chunk.lastUse = uses;
            return chunk;
        }
    }
    const uint64_t start = index * limits.chunkSize;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(limits.chunkSize, inflatedSize - start));
    Chunk& victim = *std::min_element(chunks.begin(), chunks.end(),
                                      [](const Chunk& a, const Chunk& b) { return a.lastUse < b.lastUse; });
    victim.index = NO_CHUNK;
    // As long as the chunk is: the last one of a small view is short.
    victim.bytes.resize(length);
    if (fileSource) {
        if (fileSource->readAt(start, victim.bytes.data(), length) != length) {
            throwEndedEarly();
        }
    } else {
        inflateChunk(start, length, victim.bytes.data());
    }
    victim.index = index;
    victim.length = length;
    victim.lastUse = uses;
    return victim;
}

void InflatedView::Impl::inflateChunk(uint64_t start, size_t length, uint8_t* target) {
    if (points.empty()) {
        throwEndedEarly();
    }
    const auto after = std::upper_bound(points.begin(), points.end(), start,
                                        [](uint64_t offset, const AccessPoint& p) { return offset < p.out; });
    const AccessPoint& point = *std::prev(after);
    // Going on from where the last read stopped is never dearer than
    // starting over from an access point behind it.
    const bool goOn = cursorValid && cursorOut <= start && cursorOut >= point.out;
    const uint64_t cost = start - (goOn ? cursorOut : point.out) + length;
    if (tooCostly || cost > budget - std::min(work, budget)) {
        tooCostly = true;
        throw InflatedViewTooCostly();
    }
    work += cost;
    if (!goOn) {
        resumeAt(point);
    }
    cursorValid = false;
    while (cursorOut < start) {
        // The target, no larger than length, serves as scratch.
        inflateInto(target, static_cast<size_t>(std::min<uint64_t>(length, start - cursorOut)));
    }
    inflateInto(target, length);
    cursorValid = true;
}

InflatedView::InflatedView(std::shared_ptr<RandomAccessSource> compressed, uint64_t outputLimit,
                           const InputMeter& onInput, const InflatedViewLimits& limits)
    : impl(std::make_unique<Impl>()) {
    impl->compressed = std::move(compressed);
    impl->limits = limits;
    impl->limits.chunkSize = std::max<size_t>(limits.chunkSize, 1);
    impl->firstPass(outputLimit, onInput);
    impl->chunks.resize(std::max<size_t>(limits.chunkCount, 1));
    const uint64_t perByte = saturatingProduct(limits.workPerByte, impl->inflatedSize);
    impl->budget = perByte > UINT64_MAX - limits.workAllowance ? UINT64_MAX : perByte + limits.workAllowance;
}

InflatedView::~InflatedView() = default;

uint64_t InflatedView::size() const { return impl->inflatedSize; }

bool InflatedView::isTooCostly() const { return impl->tooCostly; }

uint64_t InflatedView::reinflated() const { return impl->work; }

size_t InflatedView::readAt(uint64_t offset, uint8_t* buffer, size_t count) {
    Impl& s = *impl;
    if (offset >= s.inflatedSize) {
        return 0;
    }
    count = static_cast<size_t>(std::min<uint64_t>(count, s.inflatedSize - offset));
    const uint64_t chunkSize = s.limits.chunkSize;
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        // From the file, a large read goes straight to the caller's buffer.
        if (s.fileSource && count - done >= chunkSize) {
            const size_t n = s.fileSource->readAt(at, buffer + done, count - done);
            if (n != count - done) {
                throwEndedEarly();
            }
            return count;
        }
        const Chunk& chunk = s.chunkAt(at / chunkSize);
        const size_t within = static_cast<size_t>(at % chunkSize);
        const size_t n = std::min(count - done, chunk.length - within);
        std::memcpy(buffer + done, chunk.bytes.data() + within, n);
        done += n;
    }
    return done;
}

void InflatedView::releaseIndex() {
    Impl& s = *impl;
    if (s.points.size() > 1) {
        s.points.erase(s.points.begin() + 1, s.points.end());
        s.points.shrink_to_fit();
    }
    for (Chunk& chunk : s.chunks) {
        chunk = Chunk{};
    }
    s.cursorValid = false;
    s.inflater.end();
    std::vector<uint8_t>().swap(s.input);
}

bool InflatedView::isInFile() const { return impl->fileSource != nullptr; }

bool InflatedView::fitsInCache() const {
    return impl->inflatedSize <= saturatingProduct(impl->limits.chunkSize, impl->chunks.size());
}

void InflatedView::moveToFile(const InputMeter& onOutput) {
    Impl& s = *impl;
    if (s.fileSource) {
        return;
    }
    auto file = std::make_unique<TempFile>();
    FileDescriptor fd(::open(file->getPath().c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.isOpen()) {
        throw IOException(errnoDetail(errno));
    }
    if (s.inflatedSize > 0) {
        if (s.points.empty()) {
            throwEndedEarly();
        }
        s.resumeAt(s.points.front());
        std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, s.inflatedSize)));
        for (uint64_t done = 0; done < s.inflatedSize;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), s.inflatedSize - done));
            s.inflateInto(piece.data(), n);
            if (const int error = writeAll(fd.get(), reinterpret_cast<const char*>(piece.data()), n); error != 0) {
                throw IOException(errnoDetail(error));
            }
            done += n;
            if (onOutput) {
                onOutput(n);
            }
        }
    }
    s.fileSource = std::make_unique<FileSource>(fd.get(), s.inflatedSize);
    s.fileDescriptor = std::move(fd);
    s.file = std::move(file);
    // Nothing inflates any more: give back the index, every access point
    // included; the chunks now hold pieces of the file, read in few calls.
    s.limits.chunkSize = std::max(s.limits.chunkSize, FILE_PIECE);
    releaseIndex();
    std::vector<AccessPoint>().swap(s.points);
    // Nor is the compressed data read again: the view no longer holds on to
    // the stream it came from, and can go wherever its file goes.
    s.compressed.reset();
}

}  // namespace trimora
