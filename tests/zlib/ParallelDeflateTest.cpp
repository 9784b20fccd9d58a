#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "io/FakeStreams.h"
#include "errors/Exception.h"
#include "zlib/ParallelDeflate.h"
#include "zlib/ZlibStreams.h"

namespace trimora {
namespace {

using testing::ElementsAre;
using testing::StartsWith;
using testing_io::MemoryInputStream;
using testing_io::MemoryOutputStream;
using testing_io::randomBytes;
using testing_io::textLikeBytes;
using Bytes = std::vector<uint8_t>;

constexpr size_t CHUNK = PARALLEL_CHUNK_SIZE;

// What zlib itself makes of the data at the default level.
Bytes zlibDefault(const Bytes& data) {
    Bytes out(compressBound(data.size()));
    uLongf size = out.size();
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(size);
    return out;
}

// zlib's own inflater over a whole zlib stream; fails the test unless the
// stream ends properly (header, blocks, final block, matching Adler-32).
Bytes inflateWithZlib(const Bytes& compressed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    Bytes out;
    Bytes buffer(1 << 16);
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), buffer.data(), stream.next_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << (stream.msg ? stream.msg : "");
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&stream);
    return out;
}

uint32_t trailerOf(const Bytes& compressed) {
    const uint8_t* p = compressed.data() + compressed.size() - 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Picture-like bytes whose byte histogram is uneven enough that deflate does
// gain a little: storing them would lose that.
Bytes skewedBytes(size_t size) {
    Bytes bytes = randomBytes(size, 77);
    for (size_t i = 0; i < size; i += 9) {
        bytes[i] = 0;
    }
    return bytes;
}

// Every byte value equally often, yet one 1000-byte block over and over.
Bytes repeatedBlock(size_t size) {
    Bytes block = randomBytes(1000, 5);
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = block[i % block.size()];
    }
    return bytes;
}

// Random, text and zero stretches whose borders fall anywhere in the chunks.
Bytes mixedBytes(size_t size) {
    Bytes bytes;
    const Bytes random = randomBytes(size, 3);
    const Bytes text = textLikeBytes(size);
    size_t stretch = 40000;
    for (int kind = 0; bytes.size() < size; kind = (kind + 1) % 3, stretch = stretch * 7 % 90001 + 1000) {
        const size_t at = bytes.size();
        const size_t length = std::min(stretch, size - at);
        if (kind == 0) {
            bytes.insert(bytes.end(), random.begin() + at, random.begin() + at + length);
        } else if (kind == 1) {
            bytes.insert(bytes.end(), text.begin() + at, text.begin() + at + length);
        } else {
            bytes.insert(bytes.end(), length, 0);
        }
    }
    return bytes;
}

// Stretches of a few chunks, so that runs of well compressing chunks begin
// and end next to stored and ordinary ones, and the last chunk may join a run.
Bytes longStretches(size_t size) {
    const Bytes random = randomBytes(size, 4);
    const Bytes text = textLikeBytes(size);
    Bytes bytes(size, 0);
    for (size_t at = 0, kind = 0; at < size; at += 2 * CHUNK + 12345, ++kind) {
        const size_t end = std::min(size, at + 2 * CHUNK + 12345);
        const Bytes* source = kind % 4 == 1 ? &random : kind % 4 == 2 ? &text : nullptr;  // else zeros
        if (source) {
            std::copy(source->begin() + static_cast<long>(at), source->begin() + static_cast<long>(end),
                      bytes.begin() + static_cast<long>(at));
        }
    }
    return bytes;
}

// Pictures with a few KiB of text in each chunk, at places that move from
// chunk to chunk: small stretches that a look at samples alone would miss.
Bytes textInPictures(size_t size) {
    Bytes bytes = randomBytes(size, 6);
    const Bytes text = textLikeBytes(size);
    for (size_t at = 777; at + 3000 <= size; at += CHUNK + 2345) {
        std::copy(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + 3000),
                  bytes.begin() + static_cast<long>(at));
    }
    return bytes;
}

struct DataKind {
    const char* name;
    Bytes (*make)(size_t);
};

const DataKind DATA_KINDS[] = {
    {"text", [](size_t n) { return textLikeBytes(n); }},
    {"random", [](size_t n) { return randomBytes(n); }},
    {"skewed", skewedBytes},
    {"repeated block", repeatedBlock},
    {"zeros", [](size_t n) { return Bytes(n, 0); }},
    {"mixed", mixedBytes},
    {"long stretches", longStretches},
    {"text in pictures", textInPictures},
};

const size_t SIZES[] = {0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK, 9 * CHUNK + 777};

// Three ways in, with different numbers of threads; all must give the same bytes.
Bytes writtenInPieces(const Bytes& data) {
    MemoryOutputStream sink;
    ParallelZlibOutputStream deflater(sink, 3);
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 5 % 300007 + 1) {
        deflater.write(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
    }
    deflater.finish();
    return sink.data;
}

Bytes copiedIn(const Bytes& data) {
    MemoryInputStream source(data);
    MemoryOutputStream sink;
    ParallelZlibOutputStream deflater(sink, 1);
    EXPECT_EQ(copyStream(source, deflater), data.size());
    deflater.finish();
    return sink.data;
}

Bytes readIn(const Bytes& data) {
    MemoryInputStream source(data);
    MemoryOutputStream sink;
    EXPECT_EQ(deflateParallel(source, sink), data.size());
    return sink.data;
}

TEST(ParallelDeflate, EveryKindAndSizeInflatesExactlyAndIsNoLargerThanZlibPlusHalfAPercent) {
    for (const DataKind& kind : DATA_KINDS) {
        for (size_t size : SIZES) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes");
            const Bytes data = kind.make(size);
            const Bytes compressed = writtenInPieces(data);

            ASSERT_GE(compressed.size(), 6u);
            EXPECT_THAT(Bytes(compressed.begin(), compressed.begin() + 2), ElementsAre(0x78, 0x9C));
            EXPECT_EQ(trailerOf(compressed), adler32(1, data.data(), static_cast<uInt>(data.size())));
            EXPECT_TRUE(inflateWithZlib(compressed) == data);

            const Bytes reference = zlibDefault(data);
            EXPECT_LE(compressed.size() * 1000, reference.size() * 1005) << "zlib: " << reference.size();
            if (size <= 1) {
                EXPECT_EQ(compressed, reference);  // one short piece: zlib's own stream
            }

            EXPECT_TRUE(copiedIn(data) == compressed);
            EXPECT_TRUE(readIn(data) == compressed);
        }
    }
}

TEST(ParallelDeflate, DataThatDoesNotCompressCostsLessThanZlibsOwnStoredBlocks) {
    const Bytes data = randomBytes(10 * CHUNK + 5);
    const Bytes compressed = readIn(data);
    EXPECT_LE(compressed.size(), zlibDefault(data).size());
    // Stored blocks of at most 64 KiB: five bytes each, plus header and trailer.
    EXPECT_LE(compressed.size(), data.size() + 5 * (data.size() / 65535 + 11) + 6);
}

TEST(ParallelDeflate, FlushMakesEverythingSoFarReadableAndTheStreamGoesOn) {
    const Bytes data = mixedBytes(5 * CHUNK + 300);
    const size_t firstPart = 2 * CHUNK + 100;
    MemoryOutputStream sink;
    ParallelZlibOutputStream deflater(sink, 2);
    deflater.write(data.data(), static_cast<uint32_t>(firstPart));
    deflater.flush();
    deflater.flush();
    EXPECT_EQ(sink.flushes, 2);
    {
        MemoryInputStream source(sink.data);
        ZlibInputStream inflater(source);
        MemoryOutputStream out;
        EXPECT_EQ(copyStream(inflater, out), firstPart);
        EXPECT_TRUE(out.data == Bytes(data.begin(), data.begin() + static_cast<long>(firstPart)));
    }
    deflater.write(data.data() + firstPart, static_cast<uint32_t>(data.size() - firstPart));
    deflater.finish();
    EXPECT_TRUE(inflateWithZlib(sink.data) == data);
}

TEST(ParallelDeflate, AfterFinishNothingMoreIsWrittenAndWritingFails) {
    MemoryOutputStream sink;
    ParallelZlibOutputStream deflater(sink);
    deflater.writeByte(0x141);
    deflater.finish();
    EXPECT_EQ(sink.flushes, 1);
    const Bytes finished = sink.data;
    deflater.finish();
    deflater.flush();
    EXPECT_EQ(sink.data, finished);
    EXPECT_EQ(inflateWithZlib(finished), Bytes{0x41});
    try {
        deflater.writeByte(1);
        FAIL() << "write after finish succeeded";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [zlib(Z_STREAM_ERROR)]");
    }
}

size_t threadsOfThisProcess() {
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.';
    }
    closedir(tasks);
    return count;
}

// pthread_join returns once the kernel has cleared the thread's id, which is a
// moment before the task leaves /proc/self/task; a loaded machine widens that
// moment, so give the kernel a while to reap before counting for good.
size_t threadsOnceSettledAt(size_t expected) {
    size_t count = threadsOfThisProcess();
    for (int attempt = 0; attempt < 500 && count != expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threadsOfThisProcess();
    }
    return count;
}

// Accepts a number of bytes, then fails every write.
class SinkFailingAfter : public OutputStream {
public:
    explicit SinkFailingAfter(size_t allowed) : allowed(allowed) {}
    void writeByte(int) override { write(nullptr, 1); }
    void write(const uint8_t*, uint32_t count) override {
        if (count > allowed) {
            throw IOException(stringDetail("disk full"));
        }
        allowed -= count;
    }

private:
    size_t allowed;
};

TEST(ParallelDeflate, FailingSinkIsReportedToTheCallerEveryTimeAndNoThreadOutlivesTheStream) {
    const size_t before = threadsOfThisProcess();
    if (before == 0) {
        GTEST_SKIP() << "/proc/self/task is not available";
    }
    const Bytes data = randomBytes(40 * CHUNK);  // about as large compressed
    for (size_t allowed : {size_t{0}, size_t{1}, 3 * CHUNK, 20 * CHUNK}) {
        SCOPED_TRACE(allowed);
        SinkFailingAfter sink(allowed);
        {
            ParallelZlibOutputStream deflater(sink, 2);
            EXPECT_EQ(threadsOfThisProcess(), before + 2);
            try {
                for (size_t at = 0; at < data.size(); at += 10000) {
                    deflater.write(data.data() + at, static_cast<uint32_t>(std::min<size_t>(10000, data.size() - at)));
                }
                deflater.finish();
                FAIL() << "the sink's failure was not reported";
            } catch (const IOException& e) {
                EXPECT_EQ(e.getMessage(), "I/O exception [disk full]");
            }
            // The stream is spent: later calls report the same failure.
            EXPECT_THROW(deflater.finish(), IOException);
            EXPECT_THROW(deflater.writeByte(0), IOException);
        }
        EXPECT_EQ(threadsOnceSettledAt(before), before);
    }
}

TEST(ParallelDeflate, DestroyedUnfinishedStopsItsThreads) {
    const size_t before = threadsOfThisProcess();
    if (before == 0) {
        GTEST_SKIP() << "/proc/self/task is not available";
    }
    const Bytes data = textLikeBytes(12 * CHUNK);
    MemoryOutputStream sink;
    {
        ParallelZlibOutputStream deflater(sink);
        deflater.write(data.data(), static_cast<uint32_t>(data.size()));
    }
    EXPECT_EQ(threadsOnceSettledAt(before), before);
}

}  // namespace
}  // namespace trimora
