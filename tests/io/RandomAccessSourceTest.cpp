/*
 * Tests reads that carry their own offset. FreedEntriesSource is laid over a MemorySource and must
 * show FF in place of the four bytes of each freed entry, while FileSource reads through a
 * descriptor without moving its position. In both, readAt returns the number of bytes delivered,
 * which is short or 0 at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

#include "TempDirectory.h"
#include "errors/Exception.h"
#include "io/FileDescriptor.h"
#include "io/RandomAccessSource.h"

namespace trimora {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte holds its own offset modulo 256. With 64 bytes no value reaches FF, so FF in a result
// can only come from a freed entry.
Bytes countingBytes(size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

// Each read sees FF exactly where it overlaps a freed entry, whole or cut.
TEST(FreedEntriesSource, ReadsSeeFreedEntriesWhereverTheyOverlap) {
    FreedEntriesSource source(std::make_shared<MemorySource>(countingBytes(64)), {40, 8, 20});  // unsorted on purpose
    Bytes expected = countingBytes(64);
    for (uint64_t entry : {8, 20, 40}) {
        std::fill_n(expected.begin() + static_cast<ptrdiff_t>(entry), 4, uint8_t{0xFF});
    }
    // {9, 2} lies inside the entry at 8, {6, 4} runs into its start and {11, 3} out of its end.
    // {22, 20} covers bytes 22 to 41, the tail of one entry and the head of another. {12, 8} fits
    // exactly between two and must show no FF.
    const std::vector<std::pair<uint64_t, size_t>> reads = {
        {0, 64}, {9, 2}, {10, 1}, {11, 3}, {6, 4}, {12, 8}, {22, 20}, {43, 1}, {44, 10}, {60, 10}, {64, 4},
    };
    for (const auto& [offset, count] : reads) {
        // 0x55 is 85, above any offset here, so a byte that readAt counted but did not fill is
        // noticed.
        Bytes got(count, 0x55);
        const size_t n = source.readAt(offset, got.data(), count);
        got.resize(n);
        const size_t wanted = offset >= 64 ? 0 : std::min<size_t>(count, 64 - offset);
        EXPECT_EQ(got, Bytes(expected.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(offset, 64)),
                             expected.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(offset, 64) + wanted)))
            << offset << "+" << count;
    }
}

class FileSourceTest : public testing_io::PrivateTmpdirTest {};

TEST_F(FileSourceTest, ReadsAtAnyOffsetWithoutMovingTheDescriptor) {
    const std::string path = folder + "/data";
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.isOpen());
    const char text[] = "0123456789";
    ASSERT_EQ(writeAll(fd.get(), text, 10), 0);
    ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
    FileSource source(fd.get(), 10);
    uint8_t buffer[8] = {};
    EXPECT_EQ(source.readAt(8, buffer, 8), 2u);
    EXPECT_EQ(buffer[0], '8');
    EXPECT_EQ(source.readAt(10, buffer, 8), 0u);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);

    // The stated size of 10 promises data at offset 0, so the bad descriptor must cause an
    // exception, not a count of 0.
    FileSource closed(-1, 10);
    EXPECT_THROW(closed.readAt(0, buffer, 1), IOException);
}

}  // namespace
}  // namespace trimora
