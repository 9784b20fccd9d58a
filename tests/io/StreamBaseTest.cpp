/*
 * Tests the stream base classes and the layers built on them, using streams in memory. Streams
 * that implement just the byte calls bring out the default read, skip, seek and write; decorators
 * and LimitedInputStream are then checked for what they pass to the inner stream and what they
 * hold back. The copyStream tests compare the logged call sizes with the chunk size. Inner streams
 * are held by reference and declared first, so they outlive the layers on top.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "FakeStreams.h"
#include "errors/Exception.h"
#include "io/InputStream.h"

namespace trimora {
namespace {

using testing_io::FailingInputStream;
using testing_io::FailingOutputStream;
using testing_io::MemoryInputStream;
using testing_io::MemoryOutputStream;

// Supplies only what the interface requires, so the base read and skip run.
class ByteOnlyInputStream : public InputStream {
public:
    explicit ByteOnlyInputStream(std::vector<uint8_t> data) : data(std::move(data)) {}
    int readByte() override {
        ++readByteCalls;
        return position < data.size() ? data[position++] : -1;
    }
    int32_t tell() override { return static_cast<int32_t>(position); }
    int readByteCalls = 0;

private:
    std::vector<uint8_t> data;
    size_t position = 0;
};

// Leaves write to the base class, which has to split a buffer into writeByte calls.
class ByteOnlyOutputStream : public OutputStream {
public:
    void writeByte(int value) override { bytes.push_back(static_cast<uint8_t>(value)); }
    std::vector<uint8_t> bytes;
};

TEST(InputStreamBase, ReadOfZeroBytesCallsNothing) {
    ByteOnlyInputStream in({1, 2, 3});
    uint8_t buffer[4] = {};
    EXPECT_EQ(in.read(buffer, 0), 0u);
    // Fetching a byte before checking the count would take it from the stream without handing it
    // to the caller.
    EXPECT_EQ(in.readByteCalls, 0);
}

TEST(InputStreamBase, ReadStopsShortAtEndAndKeepsByteFF) {
    ByteOnlyInputStream in({0x00, 0xFF, 0x7F});
    uint8_t buffer[8] = {};
    EXPECT_EQ(in.read(buffer, 2), 2u);
    EXPECT_EQ(buffer[1], 0xFF);
    // One byte is left of three, so a request for 8 gives 1, and the next one 0.
    EXPECT_EQ(in.read(buffer, 8), 1u);
    EXPECT_EQ(buffer[0], 0x7F);
    EXPECT_EQ(in.read(buffer, 8), 0u);

    ByteOnlyInputStream single({0xFF});
    EXPECT_EQ(single.readByte(), 255);
    EXPECT_EQ(single.readByte(), -1);
}

TEST(InputStreamBase, SkipReadsThroughAndStopsAtEnd) {
    ByteOnlyInputStream in(std::vector<uint8_t>(1500, 0xAB));
    EXPECT_EQ(in.skip(1000), 1000u);  // more than the 512-byte scratch buffer
    EXPECT_EQ(in.tell(), 1000);
    EXPECT_EQ(in.skip(0), 0u);
    // 1500 bytes less the 1000 already skipped leave 500. The result tells how far skip really
    // got, not what was asked.
    EXPECT_EQ(in.skip(2000), 500u);
    EXPECT_EQ(in.readByte(), -1);
}

TEST(InputStreamBase, SeekIsNotSupportedWithoutDetail) {
    ByteOnlyInputStream in({1});
    try {
        in.seek(0, SEEK_FROM_BEGIN);
        FAIL() << "seek succeeded";
    } catch (const SeekNotSupportedException& e) {
        EXPECT_EQ(e.getMessage(), "Seek not supported for this stream type");
        // This exception carries no detail object, so code that handles it has to check getDetail
        // for null.
        EXPECT_EQ(e.getDetail(), nullptr);
    }
}

TEST(OutputStreamBase, WriteGoesByteByByteInOrder) {
    ByteOnlyOutputStream out;
    const uint8_t data[] = {9, 0xFF, 0, 4};
    out.write(data, 4);
    // A write of no bytes adds nothing to the expected result.
    out.write(data, 0);
    out.writeByte(0x1FF);  // only the low 8 bits count
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{9, 0xFF, 0, 4, 0xFF}));
}

TEST(InputStreamDecorator, PassesReadsSeeksAndTellButNotOpenOrClose) {
    MemoryInputStream inner({10, 20, 30, 40, 50});
    {
        InputStreamDecorator decorator(inner);
        uint8_t buffer[2] = {};
        EXPECT_EQ(decorator.read(buffer, 2), 2u);
        EXPECT_EQ(buffer[1], 20);
        EXPECT_EQ(decorator.readByte(), 30);
        // One before the end of five bytes is position 4, the byte 50. tell gives the position of
        // the inner stream.
        decorator.seek(-1, SEEK_FROM_END);
        EXPECT_EQ(decorator.tell(), 4);
        EXPECT_EQ(decorator.readByte(), 50);
        // Both calls stop at the decorator, so the inner stream stays open for its owner, as the
        // counters below confirm.
        decorator.close();
        decorator.open();
    }
    EXPECT_EQ(inner.closeCalls, 0);
    EXPECT_EQ(inner.openCalls, 0);
}

TEST(OutputStreamDecorator, PassesWritesAndFlushesInnerOnceWhenDestroyed) {
    MemoryOutputStream inner;
    {
        OutputStreamDecorator decorator(inner);
        const uint8_t data[] = {1, 2, 3};
        decorator.write(data, 3);
        decorator.writeByte(4);
        // Written bytes go straight on to the inner stream, but the flush waits for the
        // destructor.
        EXPECT_EQ(inner.flushes, 0);
    }
    EXPECT_EQ(inner.flushes, 1);
    EXPECT_EQ(inner.data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(OutputStreamDecorator, ChainTornDownFromTheTopFlushesEachLevel) {
    MemoryOutputStream sink;
    {
        OutputStreamDecorator lower(sink);
        {
            // Has to be destroyed before lower, because its destructor flushes into it. That first
            // flush travels through lower to sink; the second comes from the destructor of lower
            // itself.
            OutputStreamDecorator upper(lower);
        }
        EXPECT_EQ(sink.flushes, 1);  // upper flushed lower, which passed it on
    }
    EXPECT_EQ(sink.flushes, 2);
}

TEST(LimitedInputStream, ZeroLimitNeverTouchesInner) {
    MemoryInputStream inner({1, 2, 3});
    LimitedInputStream limited(inner, 0);
    uint8_t buffer[4] = {};
    EXPECT_EQ(limited.readByte(), -1);
    // The limit is checked before the inner stream is asked, so no byte beyond it is consumed.
    EXPECT_EQ(inner.readByteCalls, 0);
    EXPECT_EQ(limited.read(buffer, 4), 0u);
    EXPECT_EQ(inner.left(), 3u);
}

TEST(LimitedInputStream, ShortInnerLeavesRemainingForTheMissingBytes) {
    MemoryInputStream inner({1, 2, 3, 4});
    LimitedInputStream limited(inner, 10);
    uint8_t buffer[100] = {};
    // The request for 100 is cut to the limit of 10, and inner has just 4. The count drops by the
    // bytes received, 10 - 4 = 6, not by those asked for.
    EXPECT_EQ(limited.read(buffer, 100), 4u);
    EXPECT_EQ(inner.readsAsked.back(), 10u);  // never asks beyond the limit
    EXPECT_EQ(limited.read(buffer, 100), 0u);
    EXPECT_EQ(limited.getRemaining(), 6u);
    EXPECT_EQ(limited.readByte(), -1);
    EXPECT_EQ(limited.getRemaining(), 6u);  // -1 from inner does not count
}

TEST(LimitedInputStream, StopsAtLimitAndLeavesTheRestInInner) {
    MemoryInputStream inner(std::vector<uint8_t>(100, 7));
    LimitedInputStream limited(inner, 10);
    uint8_t buffer[8192] = {};
    EXPECT_EQ(limited.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(limited.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(limited.readByte(), -1);
    // The bytes after the limit can still be read from inner: 100 - 10 = 90.
    EXPECT_EQ(inner.left(), 90u);
}

TEST(LimitedInputStream, SkipCountsAgainstTheLimit) {
    MemoryInputStream inner(std::vector<uint8_t>(300, 1));
    LimitedInputStream limited(inner, 100);
    EXPECT_EQ(limited.skip(60), 60u);
    EXPECT_EQ(limited.getRemaining(), 40u);
    uint8_t buffer[100] = {};
    // Skipping 60 of 100 leaves 40 for this read, although the buffer has room for 100 and inner
    // still holds 240.
    EXPECT_EQ(limited.read(buffer, 100), 40u);
    EXPECT_EQ(limited.skip(5), 0u);
    EXPECT_EQ(inner.left(), 200u);
}

TEST(LimitedInputStream, ReadByteCountsDownAndTellIsInnersPosition) {
    MemoryInputStream inner({0xFF, 2, 3, 4, 5, 6});
    // Starting at 2 shows that tell reports the position in inner, not the distance from where the
    // limit began.
    inner.seek(2, SEEK_FROM_BEGIN);
    LimitedInputStream limited(inner, 2);
    EXPECT_EQ(limited.tell(), 2);
    EXPECT_EQ(limited.readByte(), 3);
    EXPECT_EQ(limited.tell(), 3);
    EXPECT_EQ(limited.getRemaining(), 1u);
    // A seek acts on inner and leaves the count alone.
    limited.seek(0, SEEK_FROM_BEGIN);
    // The seek led back to the first byte, 0xFF. Reading it uses up the last of the two allowed
    // bytes, so the next call gives -1 although inner has more.
    EXPECT_EQ(limited.readByte(), 255);
    EXPECT_EQ(limited.getRemaining(), 0u);
    EXPECT_EQ(limited.readByte(), -1);
}

TEST(LimitedInputStream, FailureOfInnerPassesThroughWithoutCounting) {
    FailingInputStream inner;
    LimitedInputStream limited(inner, 10);
    uint8_t buffer[4] = {};
    try {
        limited.read(buffer, 4);
        FAIL() << "read succeeded";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [read failed]");
    }
    EXPECT_THROW(limited.readByte(), IOException);
    // The count may go down only after inner has returned. Lowering it before the call would lose
    // bytes from the limit whenever inner throws.
    EXPECT_EQ(limited.getRemaining(), 10u);
}

// Input size for one copy and the chunk sizes expected from it, which serve for the reads and the
// writes alike.
struct CopyCase {
    size_t size;
    std::vector<uint32_t> reads;  // bytes each read returned
};

TEST(CopyStream, ReadsAndWritesInChunksUntilTheFirstShortRead) {
    constexpr uint32_t CHUNK = COPY_CHUNK_SIZE;
    // A read shorter than a chunk marks the end. An input of exactly two chunks therefore needs a
    // third read that returns 0, while CHUNK + 1 bytes end with the second read, which returns 1.
    const CopyCase cases[] = {
        {2 * CHUNK, {CHUNK, CHUNK, 0}},
        {CHUNK + 1808, {CHUNK, 1808}},
        {0, {0}},
        {CHUNK - 1, {CHUNK - 1}},
        {CHUNK + 1, {CHUNK, 1}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> data = testing_io::randomBytes(c.size);
        MemoryInputStream in(data);
        MemoryOutputStream out;
        EXPECT_EQ(copyStream(in, out), c.size);
        EXPECT_EQ(in.readsGot, c.reads);
        // Each read asks for a whole chunk; the copy does not know how much is left.
        EXPECT_EQ(in.readsAsked, std::vector<uint32_t>(c.reads.size(), CHUNK));
        EXPECT_EQ(out.writes, c.reads);  // every read is written, even one of 0 bytes
        EXPECT_EQ(out.data, data);
    }
}

TEST(CopyStream, StopsAtAShortReadEvenIfMoreWouldFollow) {
    MemoryInputStream inner(std::vector<uint8_t>(20000, 3));
    LimitedInputStream limited(inner, 9000);
    MemoryOutputStream out;
    EXPECT_EQ(copyStream(limited, out), 9000u);
    // The limit of 9000 ends the copy, and the other 11000 of the 20000 bytes stay unread in
    // inner.
    EXPECT_EQ(inner.left(), 11000u);
}

TEST(CopyStream, FailuresOfEitherSidePassThrough) {
    MemoryInputStream in(std::vector<uint8_t>(10, 1));
    FailingOutputStream failingOut;
    EXPECT_THROW(copyStream(in, failingOut), IOException);
    FailingInputStream failingIn;
    MemoryOutputStream out;
    EXPECT_THROW(copyStream(failingIn, out), IOException);
    // The first read already throws, so nothing may have been written, not even an empty chunk.
    EXPECT_TRUE(out.writes.empty());
}

}  // namespace
}  // namespace trimora
