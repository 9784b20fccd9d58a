/*
 * Runs generated data through the deflating stream into memory or a temporary file and back
 * through the inflating stream, with zlib's own one-shot functions as a second opinion. The sink
 * also records write sizes and flush counts, which shows when compressed bytes move on. The tests
 * pin down three endings: finish completes the stream, flush only makes the bytes so far readable,
 * and destruction alone drops what the deflater still holds. Zlib errors must surface as an
 * IOException naming the code, while a failure of the inner stream passes through unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

#include "io/FakeStreams.h"
#include "errors/Exception.h"
#include "io/FileStreams.h"
#include "io/TempFile.h"
#include "zlib/ZlibStreams.h"

namespace trimora {
namespace {

using testing::ElementsAre;
using testing::Each;
using testing::StartsWith;
using testing_io::FailingOutputStream;
using testing_io::MemoryInputStream;
using testing_io::MemoryOutputStream;
using testing_io::randomBytes;
using testing_io::textLikeBytes;
using Bytes = std::vector<uint8_t>;

// Writes data in uneven pieces so chunk boundaries fall anywhere.
void writeInPieces(OutputStream& out, const Bytes& data, size_t piece = 1000) {
    for (size_t at = 0; at < data.size(); at += piece) {
        // The last piece is cut to what remains: 2500 bytes at 1000 a piece go out as 1000, 1000
        // and 500. Empty data causes no write at all.
        out.write(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
    }
}

Bytes deflateFinished(const Bytes& data) {
    MemoryOutputStream sink;
    // Declared after the sink so that it is destroyed first: its destructor still flushes the
    // sink.
    ZlibOutputStream zlib(sink);
    writeInPieces(zlib, data);
    zlib.finish();
    return sink.data;
}

Bytes inflateAll(const Bytes& compressed) {
    MemoryInputStream source(compressed);
    ZlibInputStream zlib(source);
    MemoryOutputStream sink;
    copyStream(zlib, sink);
    return sink.data;
}

// zlib's one-shot inflater, as an independent reader of what we write.
Bytes referenceInflate(const Bytes& compressed, size_t expectedSize) {
    // The spare byte keeps the buffer non-empty when nothing is expected, and lets a result one
    // byte too long show up as a wrong size. Anything longer makes uncompress return Z_BUF_ERROR.
    Bytes out(expectedSize + 1);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, compressed.data(), compressed.size()), Z_OK);
    out.resize(size);
    return out;
}

TEST(ZlibStreams, LargeBuffersRoundTripAndMatchZlibItself) {
    for (const Bytes& data : {randomBytes(1 << 20), textLikeBytes(3 << 20)}) {
        Bytes compressed = deflateFinished(data);
        EXPECT_EQ(referenceInflate(compressed, data.size()), data);
        EXPECT_EQ(inflateAll(compressed), data);
    }
}

TEST(ZlibInputStream, ReadsWhatZlibCompressed) {
    Bytes data = textLikeBytes(100000);
    Bytes compressed(compressBound(data.size()));
    uLongf size = compressed.size();
    // Level 9 gives a different second header byte than the default level, so the reader can't
    // depend on the header our own writer produces.
    ASSERT_EQ(compress2(compressed.data(), &size, data.data(), data.size(), 9), Z_OK);
    compressed.resize(size);
    EXPECT_EQ(inflateAll(compressed), data);
}

TEST(ZlibOutputStream, EmptyFinishedStreamIsTheMinimalZlibStream) {
    MemoryOutputStream sink;
    ZlibOutputStream zlib(sink);
    zlib.finish();
    // Two header bytes, an empty final block in two bytes, then the Adler-32 of no data, which is
    // 1, with its high byte first.
    EXPECT_THAT(sink.data, ElementsAre(0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01));
    EXPECT_EQ(sink.flushes, 1);
}

TEST(ZlibOutputStream, EmptyFlushedStreamIsHeaderAndSyncMarker) {
    MemoryOutputStream sink;
    ZlibOutputStream zlib(sink);
    zlib.flush();
    // Two header bytes and the four marker bytes checked below are the least possible. Stopping
    // here on a shorter result also keeps the indexing and end() - 4 within the data.
    ASSERT_GE(sink.data.size(), 6u);
    EXPECT_LE(sink.data.size(), 16u);
    EXPECT_EQ(sink.data[0], 0x78);
    EXPECT_EQ(sink.data[1], 0x9C);
    EXPECT_THAT(Bytes(sink.data.end() - 4, sink.data.end()), ElementsAre(0x00, 0x00, 0xFF, 0xFF));
}

TEST(ZlibOutputStream, SecondFlushWritesNothingButFlushesInner) {
    MemoryOutputStream sink;
    ZlibOutputStream zlib(sink);
    Bytes data = textLikeBytes(5000);
    zlib.write(data.data(), static_cast<uint32_t>(data.size()));
    zlib.flush();
    size_t afterFirst = sink.data.size();
    EXPECT_EQ(sink.flushes, 1);
    zlib.flush();
    EXPECT_EQ(sink.data.size(), afterFirst);
    EXPECT_EQ(sink.flushes, 2);
    // Still usable, and what was flushed decompresses fully.
    zlib.finish();
    EXPECT_EQ(inflateAll(sink.data), data);
}

TEST(ZlibOutputStream, InnerGetsOnlyWholeBlockWritesUntilFlush) {
    MemoryOutputStream sink;
    ZlibOutputStream zlib(sink);
    writeInPieces(zlib, randomBytes(6 * ZLIB_BLOCK_SIZE), 7777);
    // Random data hardly shrinks, so six blocks of input must yield at least five whole blocks of
    // output; the rest may still be held back. Without this check, Each would also pass on an
    // empty list.
    ASSERT_GE(sink.writes.size(), 5u);
    EXPECT_THAT(sink.writes, Each(ZLIB_BLOCK_SIZE));
    EXPECT_EQ(sink.flushes, 0);

    size_t before = sink.writes.size();
    zlib.flush();
    ASSERT_GT(sink.writes.size(), before);
    // One flush may cause several writes, so only the last is sure to be the partly filled block.
    EXPECT_LT(sink.writes.back(), ZLIB_BLOCK_SIZE);
    EXPECT_EQ(sink.flushes, 1);
}

TEST(ZlibOutputStream, FinishOfALargeStreamLeavesNothingBehind) {
    // Incompressible data makes the final drain need several rounds.
    Bytes data = randomBytes(100000);
    MemoryOutputStream sink;
    {
        ZlibOutputStream zlib(sink);
        zlib.write(data.data(), static_cast<uint32_t>(data.size()));
        zlib.finish();
    }
    EXPECT_EQ(referenceInflate(sink.data, data.size()), data);
}

TEST(ZlibOutputStream, DestroyedWithoutFlushLeavesInnerWithoutTheData) {
    MemoryOutputStream sink;
    {
        ZlibOutputStream zlib(sink);
        Bytes data = textLikeBytes(100);
        zlib.write(data.data(), 100);
    }
    // Not even the zlib header has arrived: 100 bytes fit inside the deflater, and the destructor
    // passes on a flush without draining it. Callers must flush or finish themselves.
    EXPECT_TRUE(sink.data.empty());
    EXPECT_EQ(sink.flushes, 1);  // the decorator's flush on destruction
}

TEST(ZlibOutputStream, AfterFinishFlushAndFinishWriteNothingAndWritingFails) {
    MemoryOutputStream sink;
    ZlibOutputStream zlib(sink);
    zlib.writeByte(0x41);
    zlib.finish();
    Bytes finished = sink.data;
    zlib.finish();
    zlib.flush();
    EXPECT_EQ(sink.data, finished);
    EXPECT_EQ(inflateAll(finished), Bytes{0x41});
    const uint8_t more[] = {1, 2, 3};
    try {
        // FAIL returns from the test instead of throwing an IOException, so the handler below sees
        // only what write throws.
        zlib.write(more, 3);
        FAIL() << "write after finish succeeded";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getDetail()->getCode(), Z_STREAM_ERROR);
        // Only the start is compared, which leaves room for a text from zlib after the code.
        EXPECT_THAT(e.getMessage(), StartsWith("I/O exception [zlib(Z_STREAM_ERROR)"));
    }
}

TEST(ZlibOutputStream, BadLevelFailsAtConstruction) {
    MemoryOutputStream sink;
    try {
        // zlib accepts levels from -1 to 9. The constructor throws, so there is no stream to
        // finish or destroy.
        ZlibOutputStream zlib(sink, 42);
        FAIL() << "level 42 accepted";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [zlib(Z_STREAM_ERROR)]");
    }
}

TEST(ZlibOutputStream, FailureOfInnerPassesThrough) {
    FailingOutputStream failing;
    ZlibOutputStream zlib(failing);
    // Enough incompressible data that output must reach the inner stream during write, not first
    // at a flush.
    Bytes data = randomBytes(500000);
    try {
        zlib.write(data.data(), static_cast<uint32_t>(data.size()));
        FAIL() << "write succeeded";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [write failed]");
    }
}

TEST(ZlibInputStream, EmptyInnerReadsAsEmpty) {
    MemoryInputStream source({});
    ZlibInputStream zlib(source);
    uint8_t buffer[16];
    // No input at all counts as the end of data, not as a damaged header.
    EXPECT_EQ(zlib.read(buffer, 16), 0u);
}

TEST(ZlibInputStream, NonZlibDataFailsWithZlibsMessageEveryTime) {
    const char text[] = "This is plain text, not zlib data.";
    MemoryInputStream source(Bytes(text, text + sizeof text));
    ZlibInputStream zlib(source);
    uint8_t buffer[64];
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            zlib.read(buffer, sizeof buffer);
            FAIL() << "read succeeded";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getDetail()->getCode(), Z_DATA_ERROR);
            // A zlib header read as a 16-bit number must be divisible by 31. "Th" is 0x5468, or
            // 21608, which leaves 1.
            EXPECT_EQ(e.getMessage(), "I/O exception [zlib(Z_DATA_ERROR) - incorrect header check]");
        }
    }
    EXPECT_EQ(source.readsAsked.size(), 1u);  // the stored failure is reported without reading on
}

TEST(ZlibInputStream, ChecksumMismatchIsADataError) {
    Bytes compressed = deflateFinished(textLikeBytes(20000));
    // The last byte belongs to the Adler-32 trailer, so the data itself still inflates and only
    // the final comparison can fail.
    compressed.back() ^= 0x01;
    try {
        inflateAll(compressed);
        FAIL() << "damaged checksum accepted";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [zlib(Z_DATA_ERROR) - incorrect data check]");
    }
}

TEST(ZlibInputStream, DataEndingAtASyncFlushIsReadCompletely) {
    for (size_t size : {size_t{0}, size_t{8192}, size_t{20000}, size_t{300000}}) {
        SCOPED_TRACE(size);
        Bytes data = textLikeBytes(size);
        MemoryOutputStream sink;
        ZlibOutputStream deflater(sink);
        writeInPieces(deflater, data);
        deflater.flush();

        MemoryInputStream source(sink.data);
        ZlibInputStream zlib(source);
        MemoryOutputStream out;
        // With no final block or trailer, the copy must still end without the Z_BUF_ERROR that a
        // read past such an end gives.
        EXPECT_EQ(copyStream(zlib, out), size);
        EXPECT_EQ(out.data, data);
    }
}

TEST(ZlibInputStream, BytesAfterTheEndAreNeverDelivered) {
    Bytes data = textLikeBytes(30000);
    Bytes compressed = deflateFinished(data);
    Bytes trailing(10000, 0xEE);
    compressed.insert(compressed.end(), trailing.begin(), trailing.end());

    MemoryInputStream source(compressed);
    ZlibInputStream zlib(source);
    MemoryOutputStream out;
    EXPECT_EQ(copyStream(zlib, out), data.size());
    EXPECT_EQ(out.data, data);
    uint8_t buffer[100];
    EXPECT_EQ(zlib.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(zlib.readByte(), -1);
    // Neither the trailing bytes nor the two reads at the end move the position.
    EXPECT_EQ(zlib.tell(), static_cast<int32_t>(data.size()));
}

TEST(ZlibInputStream, TellCountsBytesFromReadsAndReadBytes) {
    Bytes data = randomBytes(5000);
    MemoryInputStream source(deflateFinished(data));
    ZlibInputStream zlib(source);
    uint8_t buffer[400];
    ASSERT_EQ(zlib.read(buffer, 400), 400u);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(zlib.readByte(), data[400 + i]);
    }
    ASSERT_EQ(zlib.read(buffer, 400), 400u);
    // 400 bytes, 200 single bytes and 400 more make 1000, so the last buffer holds bytes 600 to
    // 999.
    EXPECT_EQ(buffer[399], data[999]);
    EXPECT_EQ(zlib.tell(), 1000);
}

TEST(ZlibInputStream, ReadPastTheEndOfUnfinishedDataFails) {
    Bytes data = textLikeBytes(100);
    MemoryOutputStream sink;
    ZlibOutputStream deflater(sink);
    deflater.write(data.data(), 100);
    deflater.flush();

    MemoryInputStream source(sink.data);
    ZlibInputStream zlib(source);
    uint8_t buffer[200];
    // What is available comes first, as a short count; only the next read, with nothing left to
    // give, throws.
    EXPECT_EQ(zlib.read(buffer, 200), 100u);
    try {
        zlib.read(buffer, 200);
        FAIL() << "read past the end succeeded";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [zlib(Z_BUF_ERROR)]");
    }
}

TEST(ZlibStreams, CompressionChainThroughATemporaryFile) {
    Bytes data = textLikeBytes(200000);
    TempFile compressed;
    {
        FileOutputStream file(compressed.getPath());
        {
            MemoryInputStream source(data);
            ZlibOutputStream zlib(file);
            copyStream(source, zlib);
            zlib.finish();
        }
        // Closed only after the inner scope has destroyed the deflater, whose destructor still
        // flushes this file.
        file.close();
    }
    EXPECT_GT(compressed.getSize(), 0);
    EXPECT_LT(compressed.getSize(), static_cast<int32_t>(data.size()));

    TempFileInputStream file(compressed);
    ZlibInputStream zlib(file);
    MemoryOutputStream out;
    EXPECT_EQ(copyStream(zlib, out), data.size());
    EXPECT_EQ(out.data, data);
}

}  // namespace
}  // namespace trimora
