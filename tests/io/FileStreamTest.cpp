/*
 * Exercises FileInputStream and FileOutputStream on real files, down to the exact text of the
 * exceptions they throw. Ordinary cases work in a private temporary folder. The device tests write
 * to /dev/full, which opens normally but refuses data, to pin down which call reports the loss of
 * buffered bytes: a large write, a flush, a close or a run of single bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "FakeStreams.h"
#include "TempDirectory.h"
#include "errors/Exception.h"
#include "io/FileStreams.h"

namespace trimora {
namespace {

using testing::HasSubstr;
using testing_io::MemoryOutputStream;
using Bytes = std::vector<uint8_t>;

class FileStreamTest : public testing_io::PrivateTmpdirTest {};

TEST_F(FileStreamTest, MissingFileNamesErrnoTextAndPath) {
    std::string path = pathOf("no such deck.ppt");
    try {
        FileInputStream in(path);
        // FAIL returns from the test after recording the failure, so the handler below runs only
        // for a real exception.
        FAIL() << "opened a missing file";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.getMessage(), "File not found [[errno(2) - No such file or directory," + path + "]]");
    }
}

TEST_F(FileStreamTest, DirectoryIsNotAnInputFile) {
    try {
        FileInputStream in(folder);
        FAIL() << "opened a directory as a file";
    } catch (const FileNotFoundException& e) {
        // On Linux a directory can be opened read-only without an error, and EISDIR (21) appears
        // at the first read. The constructor is expected to report it already.
        EXPECT_THAT(e.getMessage(), HasSubstr("errno(21) - Is a directory," + folder + "]]"));
    }
}

TEST_F(FileStreamTest, ReadsBytesFFAsValuesAndEndOnlyAtTheEnd) {
    FileInputStream in(makeFile("bytes", {0xFF, 0x00, 0xFF}));
    // A byte of 0xFF must arrive as 255. Returned as a signed char it would be -1 and look like
    // the end of the file.
    EXPECT_EQ(in.readByte(), 255);
    EXPECT_EQ(in.readByte(), 0);
    EXPECT_EQ(in.readByte(), 255);
    EXPECT_EQ(in.readByte(), -1);
    uint8_t buffer[4];
    EXPECT_EQ(in.read(buffer, 4), 0u);
}

TEST_F(FileStreamTest, ReadReturnsShortCountAtEndAndSkipUsesIt) {
    Bytes data = testing_io::randomBytes(10000);
    FileInputStream in(makeFile("data", data));
    EXPECT_EQ(in.skip(3000), 3000u);
    Bytes buffer(8192);
    // A request for no bytes must leave the position alone, or the next read would not return the
    // full 7000.
    EXPECT_EQ(in.read(buffer.data(), 0), 0u);
    // 10000 bytes less the 3000 skipped leave 7000, fewer than the 8192 asked for.
    EXPECT_EQ(in.read(buffer.data(), 8192), 7000u);
    EXPECT_TRUE(std::equal(data.begin() + 3000, data.end(), buffer.begin()));
    EXPECT_EQ(in.read(buffer.data(), 8192), 0u);
}

TEST_F(FileStreamTest, SeekFromEachOriginAndTell) {
    FileInputStream in(makeFile("digits", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    struct Case {
        int32_t offset;
        int origin;
        int32_t position;
    };
    // The cases build on each other. After the read at 4 the position is 5, so +2 leads to 7;
    // after that read it is 8, so -3 leads to 5.
    const Case cases[] = {
        // Each case reads one byte after seeking, which moves on by one.
        {4, SEEK_FROM_BEGIN, 4}, {2, SEEK_FROM_CURRENT, 7}, {-3, SEEK_FROM_CURRENT, 5},
        {-1, SEEK_FROM_END, 9},  {0, SEEK_FROM_BEGIN, 0},   {0, SEEK_FROM_END, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        in.seek(c.offset, c.origin);
        EXPECT_EQ(in.tell(), c.position);
        // Position 10 is just past the last digit: seeking there is allowed, and the read then
        // gives -1.
        EXPECT_EQ(in.readByte(), c.position < 10 ? '0' + c.position : -1);
    }
}

// Reading a process's memory at address 0 fails with EIO: a read error that
// must not pass for the end of the file.
TEST_F(FileStreamTest, ReadErrorIsReportedNotTakenForTheEnd) {
    if (access("/proc/self/mem", R_OK) != 0) {
        GTEST_SKIP() << "/proc/self/mem is not available on this machine";
    }
    FileInputStream in("/proc/self/mem");
    uint8_t buffer[16];
    try {
        in.read(buffer, sizeof buffer);
        FAIL() << "read error returned as a short count";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [errno(5) - Input/output error]");
    }
    // A fresh stream, so that readByte meets the error itself and does not depend on what the
    // failed bulk read left behind.
    FileInputStream bytes("/proc/self/mem");
    EXPECT_THROW(bytes.readByte(), IOException);
}

TEST_F(FileStreamTest, FailedSeekThrowsWithFixedText) {
    FileInputStream in(makeFile("short", {1, 2}));
    // 7 is no known origin. The int{} conversions give the list a single element type, whatever
    // type the constants have.
    for (int origin : {int{SEEK_FROM_BEGIN}, int{SEEK_FROM_CURRENT}, 7}) {
        SCOPED_TRACE(origin);
        try {
            // With a valid origin, -5 points before the start of the two-byte file. With origin 7
            // the offset is 0, so the origin alone is at fault.
            in.seek(origin == 7 ? 0 : -5, origin);
            FAIL() << "seek succeeded";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getMessage(), "I/O exception [Error setting the seek pointer]");
        }
    }
}

TEST_F(FileStreamTest, CloseThenOpenStartsAgain) {
    FileInputStream in(makeFile("abc", {'a', 'b', 'c'}));
    EXPECT_EQ(in.readByte(), 'a');
    in.close();
    in.close();  // a second close does nothing
    in.open();
    // Reopening goes back to the first byte; a position kept across close would give 'b'.
    EXPECT_EQ(in.readByte(), 'a');
}

TEST_F(FileStreamTest, OutputTruncatesOrAppends) {
    std::string path = makeFile("existing", Bytes(5000, 0x55));
    {
        // Opening without the append flag is enough to empty the file, even if nothing is written.
        FileOutputStream out(path);
    }
    EXPECT_TRUE(contentOf(path).empty());
    {
        FileOutputStream out(path);
        const uint8_t first[] = {1, 2};
        out.write(first, 2);
    }
    {
        FileOutputStream out(path, true);
        // Only the low 8 bits are written, so 0x303 is stored as 3, after the two bytes already
        // there.
        out.writeByte(0x303);
    }
    EXPECT_EQ(contentOf(path), (Bytes{1, 2, 3}));
}

TEST_F(FileStreamTest, OutputWritesLargeDataAndCloseChecksIt) {
    std::string path = pathOf("large");
    Bytes data = testing_io::randomBytes(300000);
    FileOutputStream out(path);
    out.write(data.data(), 100000);
    // Two writes of different size show that the pieces reach the file in order and without a gap.
    out.write(data.data() + 100000, 200000);
    out.flush();
    out.close();
    out.close();  // already closed: nothing more to report
    EXPECT_EQ(contentOf(path), data);
    try {
        out.writeByte(1);
        FAIL() << "write after close succeeded";
    } catch (const IOException& e) {
        // The write must fail right away with EBADF. A byte that merely went into the buffer of a
        // closed stream would be lost unnoticed.
        EXPECT_EQ(e.getDetail()->getCode(), EBADF);
    }
}

TEST_F(FileStreamTest, OutputInMissingFolderFailsWithErrnoOnly) {
    try {
        FileOutputStream out(pathOf("missing/out.ppt"));
        FAIL() << "created a file in a missing folder";
    } catch (const FileCreateException& e) {
        // Unlike the message for a missing input file, this one carries no path.
        EXPECT_EQ(e.getMessage(), "File creation failed [errno(2) - No such file or directory]");
    }
}

// A device that accepts opens but has no space: every write fails with ENOSPC.
class FullDeviceTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests below can take the device for
    // granted.
    void SetUp() override {
        if (access("/dev/full", W_OK) != 0) {
            GTEST_SKIP() << "/dev/full is not available on this machine";
        }
    }
    static void expectDiskFull(const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [errno(28) - No space left on device]");
    }
};

TEST_F(FullDeviceTest, LargeWriteFailsAtOnce) {
    FileOutputStream out("/dev/full");
    // Twice the buffer size cannot be held back in memory, so write itself has to reach the device
    // and fail.
    Bytes data(2 * FILE_BUFFER_SIZE, 1);
    try {
        out.write(data.data(), static_cast<uint32_t>(data.size()));
        FAIL() << "write to a full device succeeded";
    } catch (const IOException& e) {
        expectDiskFull(e);
    }
}

TEST_F(FullDeviceTest, BufferedBytesFailAtFlushOrClose) {
    {
        FileOutputStream out("/dev/full");
        // A single byte is only buffered: this call succeeds, and the failure first shows at
        // flush.
        out.writeByte(1);
        try {
            out.flush();
            FAIL() << "flush to a full device succeeded";
        } catch (const IOException& e) {
            expectDiskFull(e);
        }
        // The failure is remembered: close reports it too.
        EXPECT_THROW(out.close(), IOException);
    }
    // A file that is not synced must still report the bytes it lost.
    for (Persistence persistence : {Persistence::Kept, Persistence::Temporary}) {
        FileOutputStream out("/dev/full");
        const uint8_t small[] = {1, 2, 3};
        // The three bytes are accepted without an error, which leaves close as the first call that
        // can report their loss.
        out.write(small, 3);
        try {
            out.close(persistence);
            FAIL() << "close on a full device succeeded";
        } catch (const IOException& e) {
            expectDiskFull(e);
        }
    }
}

TEST_F(FullDeviceTest, ByteWritesFailOnceTheBufferFills) {
    FileOutputStream out("/dev/full");
    // The loop count is just an upper bound of 1048576 bytes. The first flush of a full buffer
    // throws and ends the loop early.
    EXPECT_THROW(
        {
            for (int i = 0; i < 1 << 20; ++i) {
                out.writeByte(i);
            }
        },
        IOException);
}

// /dev/null takes the bytes, but fsync on it fails with EINVAL, which close must not report as an
// error. The test shares the fixture, so it is also skipped where /dev/full is missing.
TEST_F(FullDeviceTest, CloseOnADeviceThatCannotSyncSucceeds) {
    FileOutputStream out("/dev/null");
    const uint8_t data[] = {1, 2, 3};
    out.write(data, 3);
    EXPECT_NO_THROW(out.close());
}

}  // namespace
}  // namespace trimora
