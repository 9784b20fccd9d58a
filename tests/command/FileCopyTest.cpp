/*
 * Exercises the three ways of copying a file: to a name that must be new, over an existing file in
 * place, and to an output chosen by the user. The fixture writes an original with a known mode and
 * modification time and a shorter repaired file; the tests then compare bytes, metadata and folder
 * listings after success and after forced errors. Failures are provoked with real system objects
 * such as /proc/self/mem, /dev/full, folders and missing paths, so the expected error numbers are
 * those of the Linux kernel.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "repair/command/FileCopy.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using test::Bytes;
using test::readFileBytes;
using test::writeFileBytes;

// Uses lstat, so a symbolic link is described itself and not its target. A failure is recorded but
// does not stop the test; the caller then gets a zeroed structure.
struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A dangling link counts as existing here, because lstat does not follow it.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// More than one copy chunk, with a tail, so chunk boundaries are exercised.
Bytes patternBytes(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The cast keeps the low 8 bits: with seed 1 the bytes start 1, 32, 63, and i = 9 gives
        // 280, stored as 24. Another seed shifts every byte, so the original and the repaired
        // content differ at each position.
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

class FileCopy : public ::testing::Test {
protected:
    void SetUp() override {
        writeFileBytes(original, originalBytes);
        ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
        // The second entry is the modification time. Its nanoseconds are not zero, so a copy that
        // keeps whole seconds only would be noticed. It is set after writing, since a write would
        // move it to the present.
        const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), times, 0), 0);
        writeFileBytes(repaired, repairedBytes);
    }
    test::ScratchDir scratch;
    std::string original = scratch.file("deck.ppt");
    std::string repaired = scratch.file("repaired.bin");
    std::string backup = scratch.file("deck (Backup).ppt");
    // 204817 bytes against 153603: the repaired file is shorter, so replacing the original must
    // also cut off its old end.
    Bytes originalBytes = patternBytes(200 * 1024 + 17, 1);
    Bytes repairedBytes = patternBytes(150 * 1024 + 3, 2);
};

TEST_F(FileCopy, BackupIsIdenticalWithPermissionsAndModificationTime) {
    const CopyResult result = copyToNewFile(original, backup);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(readFileBytes(backup), originalBytes);
    const struct stat info = statOf(backup);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
}

TEST_F(FileCopy, BackupNeverOverwritesOrFollowsAnExistingName) {
    writeFileBytes(backup, {9, 9});
    EXPECT_EQ(copyToNewFile(original, backup).error, EEXIST);
    EXPECT_EQ(readFileBytes(backup), (Bytes{9, 9}));

    // A link planted under the backup name must not lead the copy elsewhere.
    const std::string victim = scratch.file("victim");
    // The victim's single byte would change if the copy were written through the link.
    writeFileBytes(victim, {7});
    const std::string planted = scratch.file("deck (Backup 1).ppt");
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    EXPECT_EQ(copyToNewFile(original, planted).error, EEXIST);
    EXPECT_EQ(readFileBytes(victim), (Bytes{7}));
}

TEST_F(FileCopy, FailedBackupLeavesNoFileBehind) {
    // Reading this "regular" file fails with EIO after the target exists.
    EXPECT_EQ(copyToNewFile("/proc/self/mem", backup).error, EIO);
    EXPECT_FALSE(exists(backup));
    EXPECT_EQ(copyToNewFile(scratch.file("missing.ppt"), backup).error, ENOENT);
    EXPECT_FALSE(exists(backup));
    EXPECT_EQ(copyToNewFile(scratch.path(), backup).error, EISDIR);
    EXPECT_FALSE(exists(backup));
    // Here the source is good and the folder of the target is missing, so ENOENT comes from the
    // other side than in the case above.
    EXPECT_EQ(copyToNewFile(original, scratch.file("no/such/folder.ppt")).error, ENOENT);
}

TEST_F(FileCopy, ReplacementKeepsInodeOwnerPermissionsAndLinks) {
    const std::string hardLink = scratch.file("hard.ppt");
    const std::string softLink = scratch.file("soft.ppt");
    ASSERT_EQ(::link(original.c_str(), hardLink.c_str()), 0);
    ASSERT_EQ(::symlink(original.c_str(), softLink.c_str()), 0);
    const struct stat before = statOf(original);

    // The target is given through the symbolic link, so the write must reach the file behind it
    // while the link stays a link.
    const CopyResult result = copyOverFile(repaired, softLink);
    ASSERT_TRUE(result.ok()) << result.error;

    EXPECT_EQ(readFileBytes(original), repairedBytes);  // shorter: the old tail is gone
    EXPECT_EQ(readFileBytes(hardLink), repairedBytes);
    EXPECT_TRUE(S_ISLNK(statOf(softLink).st_mode));
    const struct stat after = statOf(original);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The original name and the hard link make two; a symbolic link does not add to the count.
    EXPECT_EQ(after.st_nlink, 2u);
}

TEST_F(FileCopy, ReplacementGrowsTheFileWhenTheCopyIsLonger) {
    // The roles are swapped here, so a file of 153603 bytes has to grow to 204817.
    ASSERT_TRUE(copyOverFile(original, repaired).ok());
    EXPECT_EQ(readFileBytes(repaired), originalBytes);
}

// The flag targetChanged tells a caller whether an error left the target as it was or whether it
// has to be restored.
TEST_F(FileCopy, ReplacementFailuresSayWhetherTheTargetWasTouched) {
    CopyResult missing = copyOverFile(repaired, scratch.file("gone.ppt"));
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.targetChanged);
    EXPECT_FALSE(exists(scratch.file("gone.ppt")));  // never created

    // EINVAL instead of the ENOSPC that a write to this device gives shows that the device is
    // refused before a byte is written.
    CopyResult device = copyOverFile(repaired, "/dev/full");
    EXPECT_EQ(device.error, EINVAL);
    EXPECT_FALSE(device.targetChanged);

    // The source must be opened before the target is emptied; in the other order a missing source
    // would cost the user the content.
    CopyResult unreadable = copyOverFile(scratch.file("missing source"), original);
    EXPECT_EQ(unreadable.error, ENOENT);
    EXPECT_FALSE(unreadable.targetChanged);
    EXPECT_EQ(readFileBytes(original), originalBytes);

    // This source can be opened but not read, so the error comes when the target has already been
    // touched and the flag must say so.
    CopyResult halfway = copyOverFile("/proc/self/mem", original);
    EXPECT_EQ(halfway.error, EIO);
    EXPECT_TRUE(halfway.targetChanged);
}

TEST_F(FileCopy, SaveAsWritesANewFileWithUsualPermissions) {
    const std::string output = scratch.file("out.ppt");
    // The mask belongs to the whole process, so it is put back before the first assertion can
    // leave the test. With 022, the usual 0666 for a new file becomes 0644.
    const mode_t mask = ::umask(022);
    const CopyResult result = saveAsNewFile(repaired, output);
    ::umask(mask);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(readFileBytes(output), repairedBytes);
    EXPECT_EQ(statOf(output).st_mode & 07777, 0644u);
}

TEST_F(FileCopy, SaveAsReplacesAnExistingFileKeepingItsPermissions) {
    const std::string output = scratch.file("out.ppt");
    writeFileBytes(output, {1, 2, 3});
    ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
    ASSERT_TRUE(saveAsNewFile(repaired, output).ok());
    EXPECT_EQ(readFileBytes(output), repairedBytes);
    EXPECT_EQ(statOf(output).st_mode & 07777, 0600u);
    // The exact listing shows that no helper file stays beside the output after a successful save.
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"deck.ppt", "out.ppt", "repaired.bin"}));
}

TEST_F(FileCopy, FailedSaveAsLeavesTheTargetAndNoPartialFile) {
    const std::string output = scratch.file("out.ppt");
    writeFileBytes(output, {1, 2, 3});
    EXPECT_EQ(saveAsNewFile("/proc/self/mem", output).error, EIO);
    // The old three bytes survive a source that fails while being read, so the output may not be
    // emptied before the new content is complete.
    EXPECT_EQ(readFileBytes(output), (Bytes{1, 2, 3}));

    const std::string folder = scratch.file("a folder");
    std::filesystem::create_directory(folder);
    EXPECT_EQ(saveAsNewFile(repaired, folder).error, EISDIR);
    EXPECT_EQ(saveAsNewFile(repaired, scratch.file("no/such/out.ppt")).error, ENOENT);

    EXPECT_EQ(namesIn(scratch.path()),
              (std::vector<std::string>{"a folder", "deck.ppt", "out.ppt", "repaired.bin"}));
}

}  // namespace
}  // namespace trimora
