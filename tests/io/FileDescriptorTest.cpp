/*
 * Runs copyAll, syncUnlessUnnamed, truncateToEmpty and raiseOpenFileLimit against real files,
 * pipes and device files. The first three return 0 or an errno value, which the tests compare
 * directly instead of reading the global errno. Copies start at the current offset of the source
 * descriptor, so the tests position it first and check afterwards where both descriptors ended up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakeStreams.h"
#include "TempDirectory.h"
#include "io/FileDescriptor.h"

namespace trimora {
namespace {

using Bytes = std::vector<uint8_t>;

class FileDescriptorTest : public testing_io::PrivateTmpdirTest {
protected:
    // Scratch space for copyAll, kept far smaller than the test files so that a copy through it
    // takes several rounds: 20000 bytes need at least five.
    std::vector<char> buffer = std::vector<char>(4096);
};

TEST_F(FileDescriptorTest, CopyAllCopiesFromTheSourceOffsetToItsEndAtTheTargetOffset) {
    const Bytes data = testing_io::randomBytes(3 << 20);
    const std::string source = makeFile("source", data);
    struct Case {
        const char* name;
        off_t from;    // offset of the source descriptor
        int flags;     // of the target
        Bytes before;  // target content before
    };
    // The appending case has no O_CREAT and relies on the target made beforehand. The last case
    // starts at the end of the source, so the copy must succeed with nothing to move.
    const Case cases[] = {
        {"new file", 0, O_WRONLY | O_CREAT | O_TRUNC, {}},
        {"from an offset", 12345, O_WRONLY | O_CREAT | O_TRUNC, {}},
        {"appending target", 0, O_WRONLY | O_APPEND, {1, 2, 3}},
        {"from the end", static_cast<off_t>(data.size()), O_WRONLY | O_CREAT | O_TRUNC, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = makeFile("target", c.before);
        FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        FileDescriptor to(::open(target.c_str(), c.flags | O_CLOEXEC, 0600));
        ASSERT_TRUE(from.isOpen() && to.isOpen());
        ASSERT_EQ(::lseek(from.get(), c.from, SEEK_SET), c.from);
        EXPECT_EQ(copyAll(from.get(), to.get(), buffer), 0);
        Bytes expected = c.before;
        expected.insert(expected.end(), data.begin() + c.from, data.end());
        // Both offsets must have moved as if by plain reads and writes, however the bytes were
        // copied. From offset 12345 of 3145728 bytes, the source ends at 3145728 and the target at
        // 3133383.
        EXPECT_EQ(::lseek(from.get(), 0, SEEK_CUR), static_cast<off_t>(data.size()));
        EXPECT_EQ(::lseek(to.get(), 0, SEEK_CUR), static_cast<off_t>(expected.size()));
        EXPECT_TRUE(contentOf(target) == expected);
    }
}

TEST_F(FileDescriptorTest, CopyAllOfFilesTheKernelCannotCopyGoThroughTheBuffer) {
    // /proc files report no size; a pipe is no regular file.
    const std::string target = pathOf("status");
    {
        FileDescriptor from(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        FileDescriptor to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(from.isOpen() && to.isOpen());
        EXPECT_EQ(copyAll(from.get(), to.get(), buffer), 0);
    }
    const Bytes copied = contentOf(target);
    // The rest of the status text changes from run to run, so only its fixed beginning is
    // compared.
    EXPECT_EQ(std::string(copied.begin(), copied.begin() + 5), "Name:");

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);
    // Nobody reads the pipe until copyAll has returned, so the data must fit into the pipe's own
    // buffer, 65536 bytes by default on Linux. More than that would block the test for good.
    const Bytes data = testing_io::randomBytes(20000);
    const std::string source = makeFile("small", data);
    FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(copyAll(from.get(), writeEnd.get(), buffer), 0);
    // The read loop below ends when read returns 0, which happens only once the write end is
    // closed.
    writeEnd.close();
    // The spare byte keeps the requested count above zero after all 20000 bytes have arrived, so a
    // result of 0 really means the end, and a surplus byte would show up in the comparison.
    Bytes piped(data.size() + 1);
    size_t got = 0;
    for (ssize_t n; (n = ::read(readEnd.get(), piped.data() + got, piped.size() - got)) > 0;) {
        got += static_cast<size_t>(n);
    }
    piped.resize(got);
    EXPECT_TRUE(piped == data);
}

TEST_F(FileDescriptorTest, CopyAllFailuresReportTheRealErrno) {
    const std::string source = makeFile("source", testing_io::randomBytes(100000));
    FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (access("/dev/full", W_OK) == 0) {
        FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        // /dev/full can be opened for writing but refuses the bytes with ENOSPC.
        EXPECT_EQ(copyAll(from.get(), full.get(), buffer), ENOSPC);
    }
    FileDescriptor writeOnly(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
    FileDescriptor target(::open(pathOf("target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Here the source is the side at fault: it was opened for writing, so reading it gives EBADF.
    EXPECT_EQ(copyAll(writeOnly.get(), target.get(), buffer), EBADF);
    FileDescriptor readOnlyTarget(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    // An earlier copy may have moved this offset. Without bytes left to copy, the read-only target
    // would never be written to and no error would arise.
    ASSERT_EQ(::lseek(from.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(copyAll(from.get(), readOnlyTarget.get(), buffer), EBADF);
}

TEST_F(FileDescriptorTest, SyncReportsTheRealErrnoOfNamedFiles) {
    FileDescriptor named(::open(makeFile("kept", {1, 2, 3}).c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(syncUnlessUnnamed(named.get()), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);
    EXPECT_EQ(syncUnlessUnnamed(writeEnd.get()), EINVAL);  // pipes cannot be synced
    // An invalid descriptor must not be mistaken for a file that needs no sync.
    EXPECT_EQ(syncUnlessUnnamed(-1), EBADF);
}

// An empty file is left alone: truncating it would be seen (its times move)
// and would have ext4 write it out when it is closed.
TEST_F(FileDescriptorTest, TruncateToEmptyTouchesOnlyFilesWithBytes) {
    // Access and modification time, both set far in the past so that a truncation, which sets the
    // modification time to now, is plain to see.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const Bytes& content : {Bytes{}, Bytes{1, 2, 3}}) {
        SCOPED_TRACE(content.size());
        const std::string path = makeFile("file", content);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(truncateToEmpty(fd.get()), 0);
        struct stat after {};
        ASSERT_EQ(::fstat(fd.get(), &after), 0);
        EXPECT_EQ(after.st_size, 0);
        // The old time must survive exactly when the file was empty: true == true for no bytes,
        // false == false for three.
        EXPECT_EQ(after.st_mtim.tv_sec == 1000000000, content.empty());
    }
    EXPECT_EQ(truncateToEmpty(-1), EBADF);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
    // Kept to restore the limits at the end, because they apply to the whole process and would
    // affect the tests that run after this one.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 64) {
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    }
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again once
    // it has been reduced.
    struct rlimit lowered = before;
    lowered.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raiseOpenFileLimit();
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace trimora
