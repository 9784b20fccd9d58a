/*
 * Checks InflatedView, which gives random access to the inflated form of zlib data, against the
 * plain bytes the data was made from. Each test deflates known bytes, builds a view over them in
 * memory and compares readAt results with the same range cut from the original. Small limits make
 * modest inputs cross many chunks and access points, and a work budget shows how much was inflated
 * again. The later tests drop the index or move the view to a temporary file, inside a private
 * folder whose files are counted.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>

#include "io/FakeStreams.h"
#include "io/TempDirectory.h"
#include "errors/Exception.h"
#include "zlib/InflatedView.h"

namespace trimora {
namespace {

using testing_io::randomBytes;
using testing_io::textLikeBytes;
using Bytes = std::vector<uint8_t>;

// zlib's own deflater, flushing fully every `flushEvery` bytes when asked so
// that blocks end at known places, and finishing unless told not to.
Bytes deflateWith(const Bytes& data, int level, size_t flushEvery = 0, bool finish = true) {
    // The whole output must fit in one buffer, because avail_out is never refilled. deflateBound
    // covers a plain run, and the extra room takes the markers that flushing adds. With 400 KiB
    // and flushEvery 50000 there are nine pieces, the last of 9600 bytes.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, level), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 1024 + data.size() / 100);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const size_t piece = flushEvery == 0 ? data.size() : flushEvery;
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        const bool last = at + n == data.size();
        // Without finish even the last piece ends in a full flush: all its data comes out, but no
        // final block or checksum follows.
        EXPECT_NE(deflate(&z, last && finish ? Z_FINISH : Z_FULL_FLUSH), Z_STREAM_ERROR);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Random and text-like stretches taking turns: stored and coded blocks mixed.
Bytes mixedBytes(size_t size) {
    Bytes data;
    const Bytes noise = randomBytes(100000, 7);
    const Bytes text = textLikeBytes(70000);
    while (data.size() < size) {
        const Bytes& part = (data.size() / 1000) % 2 == 0 ? noise : text;
        data.insert(data.end(), part.begin(), part.begin() + std::min(part.size(), size - data.size()));
    }
    return data;
}

// Small spacing and chunks, so that a few hundred KiB cross many of both.
InflatedViewLimits smallLimits() {
    // One access-point spacing is exactly three chunks, 49152 against 16384 bytes, so a spacing
    // boundary is also a chunk boundary. With two chunks kept, a read over three or more can't be
    // served from kept chunks alone.
    InflatedViewLimits limits;
    limits.minPointSpacing = 48 * 1024;
    limits.chunkSize = 16 * 1024;
    limits.chunkCount = 2;
    return limits;
}

// The same, allowed to inflate `perByte` times the inflated size in reads.
InflatedViewLimits smallLimitsWithBudget(uint64_t perByte) {
    InflatedViewLimits limits = smallLimits();
    limits.workPerByte = perByte;
    // With no flat allowance the budget depends on the size alone: perByte 2 on 512 KiB of data
    // permits 1 MiB of inflating.
    limits.workAllowance = 0;
    return limits;
}

std::unique_ptr<InflatedView> viewOf(const Bytes& compressed, uint64_t limit,
                                     const InflatedViewLimits& limits = smallLimits()) {
    return std::make_unique<InflatedView>(std::make_shared<MemorySource>(compressed), limit, nullptr, limits);
}

Bytes readRange(InflatedView& view, uint64_t offset, size_t count) {
    Bytes out(count);
    // Shrinks the buffer to the count readAt returned, so a short read shows up as a shorter
    // vector in the comparison.
    out.resize(view.readAt(offset, out.data(), count));
    return out;
}

Bytes expectedRange(const Bytes& data, uint64_t offset, size_t count) {
    // Returning early also keeps the unsigned subtraction below from wrapping when the offset lies
    // past the end.
    if (offset >= data.size()) {
        return {};
    }
    const size_t n = std::min<size_t>(count, data.size() - offset);
    return Bytes(data.begin() + static_cast<ptrdiff_t>(offset), data.begin() + static_cast<ptrdiff_t>(offset + n));
}

struct Sample {
    const char* name;
    Bytes data;
    int level;
};

std::vector<Sample> samples() {
    // Level 0 makes zlib store the data without compressing it, so that sample covers stored
    // blocks alone.
    return {
        {"incompressible", randomBytes(600 * 1024), 6},
        {"text-like", textLikeBytes(900 * 1024), 9},
        {"mixed", mixedBytes(800 * 1024), 6},
        {"stored only", textLikeBytes(500 * 1024), 0},
    };
}

TEST(InflatedView, ReadsMatchPlainInflateAtEveryKindOfOffset) {
    const uint64_t chunk = smallLimits().chunkSize;
    const uint64_t spacing = smallLimits().minPointSpacing;
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        const Bytes& data = sample.data;
        const uint64_t size = data.size();
        // The limit is one above the real size, so the size found must come from the end of the
        // data and not from the limit. One view serves the whole list, so each read meets the
        // state the earlier ones left; that is why the order matters. The read at 3 * chunk - 5,
        // for example, covers bytes 49147 to 81924 and touches four chunks, twice what the view
        // keeps.
        auto view = viewOf(deflateWith(data, sample.level), size + 1);
        ASSERT_EQ(view->size(), size);
        // In this order: forward, backward, across chunk and access-point
        // boundaries, and past the end.
        const std::vector<std::pair<uint64_t, size_t>> reads = {
            {0, 0},           {0, 1},
            {1, 1},           {chunk - 1, 2},
            {3 * chunk - 5, 2 * chunk + 10},
            {spacing - 1, 2}, {spacing, 1},
            {2 * spacing + 7, 100},
            {size - 1, 1},    {0, 64},
            {size / 2, 3 * chunk},
            {spacing + 1, 5}, {size - 10, 100},
            {size, 5},        {size + 1000, 5},
            {0, static_cast<size_t>(size)},
        };
        for (const auto& [offset, count] : reads) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(count));
            EXPECT_EQ(readRange(*view, offset, count), expectedRange(data, offset, count));
        }
    }
}

TEST(InflatedView, RandomReadsMatchPlainInflate) {
    const Bytes data = mixedBytes(700 * 1024);
    // Blocks every 10 000 bytes put block boundaries at odd places.
    auto view = viewOf(deflateWith(data, 6, 10000), data.size() + 1);
    // The fixed seed repeats the same 300 reads on each run. Offsets reach up to nine bytes past
    // the end and counts may be zero, so empty results are covered too.
    std::mt19937 generator(42);
    for (int i = 0; i < 300; ++i) {
        const uint64_t offset = generator() % (data.size() + 10);
        const size_t count = generator() % 40000;
        ASSERT_EQ(readRange(*view, offset, count), expectedRange(data, offset, count)) << offset << "+" << count;
    }
}

TEST(InflatedView, SizeIsWhatInflatesUpToTheLimit) {
    const Bytes data = textLikeBytes(300 * 1024);
    const Bytes compressed = deflateWith(data, 6);
    const uint64_t size = data.size();
    struct Case {
        uint64_t limit;
        uint64_t expected;
    };
    // A limit below the real size cuts the view there without an error, and a limit of zero gives
    // an empty view. Reading ten bytes more than the data holds proves that nothing beyond the
    // expected size comes out.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{size - 1, size - 1}, Case{size, size}, Case{size + 1, size},
                         Case{size * 10, size}}) {
        SCOPED_TRACE(c.limit);
        auto view = viewOf(compressed, c.limit);
        EXPECT_EQ(view->size(), c.expected);
        EXPECT_EQ(readRange(*view, 0, static_cast<size_t>(size + 10)), expectedRange(data, 0, c.expected));
    }
}

TEST(InflatedView, DataWithoutAnEndMarkerEndsWhereItStops) {
    const Bytes data = mixedBytes(400 * 1024);
    const Bytes flushed = deflateWith(data, 6, 50000, false);
    auto view = viewOf(flushed, data.size() + 1);
    EXPECT_EQ(view->size(), data.size());
    EXPECT_EQ(readRange(*view, 123456, 200000), expectedRange(data, 123456, 200000));

    // Cut in the middle: what came out before the cut is all there is.
    const Bytes finished = deflateWith(data, 6);
    // Half of the compressed bytes can't yield the full size, and the exact figure depends on
    // where the blocks fall. The test therefore bounds the size and checks that what did come out
    // is a true prefix of the data.
    auto cut = viewOf(Bytes(finished.begin(), finished.begin() + static_cast<ptrdiff_t>(finished.size() / 2)),
                      data.size() + 1);
    EXPECT_GT(cut->size(), 0u);
    EXPECT_LT(cut->size(), data.size());
    EXPECT_EQ(readRange(*cut, 0, static_cast<size_t>(cut->size())), expectedRange(data, 0, cut->size()));
}

TEST(InflatedView, DamagedDataIsRefusedWhileIndexing) {
    const Bytes compressed = deflateWith(textLikeBytes(200 * 1024), 6);
    ASSERT_GT(compressed.size(), 6u);
    Bytes badCheck = compressed;
    // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so the inflated
    // bytes are all right and only the final check fails. The limit of one byte over the size lets
    // indexing run far enough to reach it.
    badCheck.at(compressed.size() - 1) ^= 0x01;
    Bytes badHeader = compressed;
    // A zero first byte doesn't name the deflate method, so the header is refused before any data
    // is inflated.
    badHeader[0] = 0x00;
    Bytes garbled = compressed;
    for (size_t i = garbled.size() / 3; i < garbled.size() / 3 + 64; ++i) {
        garbled[i] = static_cast<uint8_t>(i * 37);
    }
    for (const Bytes& damaged : {badCheck, badHeader, garbled}) {
        try {
            // The result is dropped because the constructor itself has to throw; no read is needed
            // to find the damage.
            viewOf(damaged, 200 * 1024 + 1);
            ADD_FAILURE() << "damaged data was accepted";
        } catch (const IOException& e) {
            EXPECT_NE(dynamic_cast<const ZlibErrorDetail*>(e.getDetail()), nullptr) << e.getMessage();
        }
    }
}

TEST(InflatedView, IndexingReportsEveryCompressedByteAndMayBeStopped) {
    const Bytes compressed = deflateWith(randomBytes(300 * 1024), 6);
    uint64_t heard = 0;
    InflatedView view(std::make_shared<MemorySource>(compressed), 300 * 1024 + 1,
                      [&heard](uint64_t bytes) { heard += bytes; });
    EXPECT_EQ(heard, compressed.size());

    struct Stop {};
    // Stop is a type the view can't know, so catching it here shows that an exception from the
    // callback leaves the constructor unchanged.
    EXPECT_THROW(InflatedView(std::make_shared<MemorySource>(compressed), 300 * 1024 + 1, [](uint64_t) { throw Stop(); }),
                 Stop);
}

TEST(InflatedView, ReadingInOrderInflatesEachByteOnce) {
    const Bytes data = mixedBytes(640 * 1024);
    // A budget of once the size leaves no slack. Each 16 KiB chunk serves 32 reads of 512 bytes,
    // so inflating even one chunk a second time would go over the budget and make a read throw.
    const InflatedViewLimits limits = smallLimitsWithBudget(1);
    auto view = viewOf(deflateWith(data, 6), data.size() + 1, limits);
    Bytes copy;
    for (uint64_t at = 0; at < data.size(); at += 512) {
        const Bytes piece = readRange(*view, at, 512);
        copy.insert(copy.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(copy, data);
    EXPECT_EQ(view->reinflated(), data.size());
    EXPECT_FALSE(view->isTooCostly());
}

// Sectors that take turns among more places than the view keeps chunks for
// cost a restart each: past the budget every read is refused, so that the
// caller can fall back.
TEST(InflatedView, ReadsJumpingBackAndForthRunOutOfBudget) {
    const Bytes data = randomBytes(512 * 1024);
    const InflatedViewLimits limits = smallLimitsWithBudget(2);
    auto view = viewOf(deflateWith(data, 6), data.size() + 1, limits);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        // The three offsets are 40000, 214762 and 389524, which lie in chunks 2, 13 and 23. Two
        // chunks are kept, so at least one of the three places is always missing. The 200 rounds
        // are only a cap, and the loop ends at the first refusal.
        const uint64_t offset = static_cast<uint64_t>(i % 3) * (data.size() / 3) + 40000;
        try {
            EXPECT_EQ(readRange(*view, offset, 512), expectedRange(data, offset, 512));
        } catch (const InflatedViewTooCostly&) {
            refused = true;
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(view->isTooCostly());
    // The work done stays within the budget even when a read is refused, so the check comes before
    // the inflating that would exceed it.
    EXPECT_LE(view->reinflated(), 2 * data.size());
    uint8_t byte = 0;
    EXPECT_THROW(view->readAt(0, &byte, 1), InflatedViewTooCostly) << "refusal is for good";
}

TEST(InflatedView, WithoutItsIndexItStillReadsRightFromTheStart) {
    const Bytes data = mixedBytes(400 * 1024);
    auto view = viewOf(deflateWith(data, 6), data.size() + 1);
    EXPECT_EQ(readRange(*view, 300000, 5000), expectedRange(data, 300000, 5000));
    view->releaseIndex();
    // Indexing and the first read may already have added to the counter, so only the difference is
    // measured. The read ends at byte 320000, and with no later access point it has to inflate
    // everything from byte 0 to there.
    const uint64_t before = view->reinflated();
    EXPECT_EQ(readRange(*view, 250000, 70000), expectedRange(data, 250000, 70000));
    EXPECT_GE(view->reinflated() - before, 250000u + 70000u) << "no access point but the first is left";
    EXPECT_EQ(readRange(*view, 10, 10), expectedRange(data, 10, 10));
}

class InflatedViewFileTest : public testing_io::PrivateTmpdirTest {};

TEST_F(InflatedViewFileTest, MovedToAFileItReadsTheSameWithoutBudgetAndCleansUp) {
    const Bytes data = mixedBytes(500 * 1024);
    // With a budget of zero, a read that had to inflate anything would be refused, so the reads
    // below can succeed only from the file.
    const InflatedViewLimits limits = smallLimitsWithBudget(0);
    {
        auto view = viewOf(deflateWith(data, 6), data.size() + 1, limits);
        EXPECT_EQ(filesInFolder(), 0u) << "indexing writes nothing";
        view->releaseIndex();
        // The index is already gone, so the move must work without it. The second call checks that
        // moving again does no harm.
        view->moveToFile();
        view->moveToFile();
        // Pieces of the file that is read back, and reads larger than a
        // piece, which skip them, also across the end.
        const std::pair<uint64_t, size_t> reads[] = {{0, 70000},      {data.size() - 1, 70000}, {250000, 70000},
                                                     {17, 70000},     {data.size() - 70000, 70000}, {0, 300000},
                                                     {123457, 300000}, {data.size() - 262144, 262144},
                                                     {400000, 300000}, {data.size() - 262149, 300000}};
        for (const auto& [offset, count] : reads) {
            EXPECT_EQ(readRange(*view, offset, count), expectedRange(data, offset, count)) << offset << "+" << count;
        }
        EXPECT_EQ(view->reinflated(), 0u);
    }
    // Counted after the inner block has destroyed the view, which is when its file must be gone.
    EXPECT_EQ(filesInFolder(), 0u);
}

// Moving to a file reports every byte it writes, and a stop on the way
// leaves no file and a view that reads in place as before.
TEST_F(InflatedViewFileTest, MovingToAFileReportsItsWorkAndMayBeStopped) {
    const Bytes data = mixedBytes(900 * 1024);
    auto view = viewOf(deflateWith(data, 6), data.size() + 1);
    struct Stop {};
    uint64_t heard = 0;
    EXPECT_THROW(view->moveToFile([&heard, &data](uint64_t bytes) {
        heard += bytes;
        // Stops once more than 460800 of the 921600 bytes are reported, so the file is already
        // partly written when the exception passes through moveToFile.
        if (heard > data.size() / 2) throw Stop();
    }),
                 Stop);
    EXPECT_LT(heard, data.size()) << "stopped before the end";
    EXPECT_FALSE(view->isInFile());
    EXPECT_EQ(filesInFolder(), 0u);
    EXPECT_EQ(readRange(*view, 600000, 5000), expectedRange(data, 600000, 5000));

    // The count restarts because a second move begins again from the first byte; it must report
    // the full size, not just what the stopped move left over.
    heard = 0;
    view->moveToFile([&heard](uint64_t bytes) { heard += bytes; });
    EXPECT_EQ(heard, data.size());
    EXPECT_TRUE(view->isInFile());
    EXPECT_EQ(readRange(*view, 100, 300000), expectedRange(data, 100, 300000));
}

}  // namespace
}  // namespace trimora
