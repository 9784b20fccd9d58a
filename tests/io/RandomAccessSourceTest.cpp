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

class CountingBytes : public RandomAccessSource {
public:
    explicit CountingBytes(size_t size) : data(size) { std::iota(data.begin(), data.end(), uint8_t{0}); }
    uint64_t size() const override { return data.size(); }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override {
        const size_t n = offset >= data.size() ? 0 : std::min<size_t>(count, data.size() - offset);
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), n, buffer);
        return n;
    }
    Bytes data;
};

// Each read sees FF exactly where it overlaps a freed entry, whole or cut.
TEST(FreedEntriesSource, ReadsSeeFreedEntriesWhereverTheyOverlap) {
    auto inner = std::make_shared<CountingBytes>(64);
    FreedEntriesSource source(inner, {40, 8, 20});  // unsorted on purpose
    Bytes expected = inner->data;
    for (uint64_t entry : {8, 20, 40}) {
        std::fill_n(expected.begin() + static_cast<ptrdiff_t>(entry), 4, uint8_t{0xFF});
    }
    const std::vector<std::pair<uint64_t, size_t>> reads = {
        {0, 64}, {9, 2}, {10, 1}, {11, 3}, {6, 4}, {12, 8}, {22, 20}, {43, 1}, {44, 10}, {60, 10}, {64, 4},
    };
    for (const auto& [offset, count] : reads) {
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

    FileSource closed(-1, 10);
    EXPECT_THROW(closed.readAt(0, buffer, 1), IOException);
}

}  // namespace
}  // namespace trimora
