/*
 * Checks the three ways deck bytes reach a file: backUpDeck, replaceDeck and saveAsNewFile, each
 * on real files in a scratch folder. A replacement first needs a LockedDeck taken through
 * lockForReplacement; replaceDeck then renames a new file over the deck, or overwrites it in place
 * when the deck has a second hard link. The tests watch the work from inside through the step
 * callback, and afterwards compare contents, inode, mode and link count. Nearly every test ends by
 * listing the folder, so a leftover temporary file or journal fails it as surely as wrong bytes
 * do.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "io/TempFile.h"
#include "files/FileCopy.h"
#include "files/LockedDeck.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using test::Bytes;
using test::readFileBytes;
using test::writeFileBytes;
using Names = std::vector<std::string>;

// Uses lstat, so a symbolic link would be reported as itself and not as the file it leads to.
struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// More than one copy chunk, with a tail, so chunk boundaries are exercised.
Bytes patternBytes(size_t size, uint8_t seed) {
    // 31 is odd, so the bytes run through all 256 values before repeating, and two seeds differ at
    // every position: with seed 1 they begin 1, 32, 63, with seed 2 they begin 2, 33, 64. A
    // stretch left over from the other file therefore shows.
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

// Sorted because a directory is read in no fixed order. Expected lists must be in byte order too:
// a blank comes before a dot, so "deck (Backup).ppt" stands before "deck.ppt". Names beginning
// with a dot are listed as well.
Names namesIn(const std::string& folder) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FileCopy : public ::testing::Test {
protected:
    void SetUp() override {
        writeFileBytes(original, originalBytes);
        ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
        // The first is the access time, the second the modification time. Its odd nanoseconds make
        // a copy that keeps only whole seconds or microseconds fail.
        const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), times, 0), 0);
        writeFileBytes(repaired, repairedBytes);
    }

    // The deck locked as the command locks it before a replacement.
    static void lockForReplacement(LockedDeck& deck) {
        // An ASSERT here leaves only this helper, not the test that called it; the failure is
        // still recorded.
        ASSERT_EQ(deck.getState(), LockedDeck::State::Locked);
        ASSERT_EQ(deck.lockForReplacement(), LockedDeck::State::Locked);
    }

    // Must stay the first member: the paths below are built from it when the fixture is
    // constructed, and it is destroyed after them.
    test::ScratchDir scratch;
    std::string original = scratch.file("deck.ppt");
    std::string repaired = scratch.file("repaired.bin");
    std::string backup = scratch.file("deck (Backup).ppt");
    // 204817 bytes for the deck against 153603 for its replacement, so an overwrite that forgets
    // to cut the file leaves 51214 old bytes at the end.
    Bytes originalBytes = patternBytes(200 * 1024 + 17, 1);
    Bytes repairedBytes = patternBytes(150 * 1024 + 3, 2);
};

TEST_F(FileCopy, BackupIsIdenticalWithPermissionsAndModificationTime) {
    LockedDeck deck(original);
    lockForReplacement(deck);
    const CopyResult result = backUpDeck(deck, backup, {});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(readFileBytes(backup), originalBytes);
    const struct stat info = statOf(backup);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
    // The exact list shows that no working file of the backup is left beside it.
    EXPECT_EQ(namesIn(scratch.path()), (Names{"deck (Backup).ppt", "deck.ppt", "repaired.bin"}));
}

TEST_F(FileCopy, BackupIsReadThroughTheLockedDescriptorNotThePath) {
    LockedDeck deck(original);
    ASSERT_EQ(deck.getState(), LockedDeck::State::Locked);
    writeFileBytes(scratch.file("other"), {1, 2, 3});
    // The path now leads to three other bytes, while the open descriptor keeps the old file alive
    // without a name. lockForReplacement is not called, since it would notice the rename; the
    // backup needs only the first lock.
    ASSERT_EQ(::rename(scratch.file("other").c_str(), original.c_str()), 0);
    ASSERT_TRUE(backUpDeck(deck, backup, {}).ok());
    EXPECT_EQ(readFileBytes(backup), originalBytes);
}

TEST_F(FileCopy, BackupNeverOverwritesOrFollowsAnExistingName) {
    LockedDeck deck(original);
    writeFileBytes(backup, {9, 9});
    // The copy has to fail on a taken name rather than open it; the two bytes read back next show
    // the old file was not even truncated.
    EXPECT_EQ(backUpDeck(deck, backup, {}).error, EEXIST);
    EXPECT_EQ(readFileBytes(backup), (Bytes{9, 9}));

    // A link planted under the backup name must not lead the copy elsewhere.
    const std::string victim = scratch.file("victim");
    writeFileBytes(victim, {7});
    const std::string planted = scratch.file("deck (Backup 1).ppt");
    // A link counts as a taken name even though its target is a different file: EEXIST must come
    // back, and the seven in the target must survive.
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    EXPECT_EQ(backUpDeck(deck, planted, {}).error, EEXIST);
    EXPECT_EQ(readFileBytes(victim), (Bytes{7}));
    EXPECT_EQ(namesIn(scratch.path()),
              (Names{"deck (Backup 1).ppt", "deck (Backup).ppt", "deck.ppt", "repaired.bin", "victim"}));
}

TEST_F(FileCopy, FailedBackupLeavesNoFileBehind) {
    // Reading this "regular" file fails with EIO once the copy has begun.
    LockedDeck unreadable("/proc/self/mem");
    // The file counts as regular, so it opens and locks like a deck; only reading at offset 0,
    // where nothing is mapped, fails.
    ASSERT_EQ(unreadable.getState(), LockedDeck::State::Locked);
    EXPECT_EQ(backUpDeck(unreadable, backup, {}).error, EIO);
    LockedDeck deck(original);
    EXPECT_EQ(backUpDeck(deck, scratch.file("no/such/folder.ppt"), {}).error, ENOENT);
    EXPECT_EQ(namesIn(scratch.path()), (Names{"deck.ppt", "repaired.bin"}));
}

TEST_F(FileCopy, ReplacementIsANewFileRenamedOverTheDeck) {
    // Kept to tell a rename from an overwrite: a file renamed over the deck brings its own inode
    // number.
    const ino_t before = statOf(original).st_ino;
    LockedDeck deck(original);
    lockForReplacement(deck);
    int chunks = 0;
    const auto whileCopying = [&](const char* step) {
        if (std::string_view(step) == "chunk-copied") {
            ++chunks;
            // Read by path in the middle of the copy: until the rename, anyone opening the deck
            // must still get the old one whole.
            EXPECT_EQ(readFileBytes(original), originalBytes);
        }
    };
    const CopyResult result = replaceDeck(repaired, backup, deck, whileCopying);
    ASSERT_TRUE(result.ok()) << result.error;
    // Three chunks for 153603 bytes fit a chunk of 51201 to 76801 bytes, such as 64 KiB. Changing
    // the chunk size or the size of repairedBytes can change this count.
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(readFileBytes(original), repairedBytes);
    const struct stat after = statOf(original);
    EXPECT_NE(after.st_ino, before);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(namesIn(scratch.path()), (Names{"deck.ppt", "repaired.bin"}));
}

// The driver writes its output unnamed beside the destination; the copies
// then give that file a name rather than writing the deck out once more.
TEST_F(FileCopy, AFinishedUnnamedFileBesideTheTargetIsNamedNotCopied) {
    // A throwaway file asks whether this file system can make one without a name; where it cannot,
    // there is nothing to link into place.
    if (TempFile(scratch.path()).isNamed()) {
        GTEST_SKIP() << "this file system has no unnamed files";
    }
    // Fixed so that the mode of a new output is known: 0666 without 022 is 0644. An output that
    // exists keeps its own 0600, and a replacement takes the deck's 0640.
    const mode_t mask = ::umask(022);
    struct Case {
        const char* what;
        bool replace;
        bool outputExists;
        mode_t expectedMode;
    };
    for (const Case& c : {Case{"replacement", true, false, 0640}, Case{"new output", false, false, 0644},
                          Case{"existing output", false, true, 0600}}) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because the first one leaves the repaired bytes under the
        // deck's name.
        writeFileBytes(original, originalBytes);
        ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
        const std::string output = scratch.file("out.ppt");
        std::filesystem::remove(output);
        if (c.outputExists) {
            writeFileBytes(output, {1, 2, 3});
            ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
        }
        TempFile finished(scratch.path());
        writeFileBytes(finished.getPath(), repairedBytes);
        struct stat finishedInfo {};
        // stat follows the link to the unnamed file itself; lstat would give the inode of the
        // link, and the comparison below would fail.
        ASSERT_EQ(::stat(finished.getPath().c_str(), &finishedInfo), 0);  // through the /proc link
        int chunks = 0;
        const auto countChunks = [&](const char* step) { chunks += std::string_view(step) == "chunk-copied"; };
        const std::string& target = c.replace ? original : output;
        if (c.replace) {
            LockedDeck deck(original);
            lockForReplacement(deck);
            const CopyResult result = replaceDeck(finished.getPath(), backup, deck, countChunks);
            ASSERT_TRUE(result.ok()) << result.error;
        } else {
            const CopyResult result = saveAsNewFile(finished.getPath(), output);
            ASSERT_TRUE(result.ok()) << result.error;
        }
        EXPECT_EQ(chunks, 0);
        EXPECT_EQ(readFileBytes(target), repairedBytes);
        const struct stat after = statOf(target);
        // The same inode proves that the finished file was given the name. For the two outputs
        // this is the only proof, as saveAsNewFile is given no callback here and chunks stays 0
        // whatever it does.
        EXPECT_EQ(after.st_ino, finishedInfo.st_ino);
        EXPECT_EQ(after.st_mode & 07777, c.expectedMode);
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(namesIn(scratch.path()),
                  (c.replace ? Names{"deck.ppt", "repaired.bin"} : Names{"deck.ppt", "out.ppt", "repaired.bin"}));
    }
    ::umask(mask);
}

TEST_F(FileCopy, AHardLinkedDeckIsOverwrittenInPlace) {
    const std::string hardLink = scratch.file("hard.ppt");
    ASSERT_EQ(::link(original.c_str(), hardLink.c_str()), 0);
    const struct stat before = statOf(original);
    // 307200 bytes: more than the 153603 that the first pass leaves in the deck, so the second
    // pass has to make the file grow.
    const std::string longer = scratch.file("longer.bin");
    writeFileBytes(longer, patternBytes(300 * 1024, 3));
    {
        // The block ends the lock before the loop opens the deck again; a lock still held for
        // replacement would make the next LockedDeck busy.
        LockedDeck deck(original);
        lockForReplacement(deck);
        ASSERT_TRUE(backUpDeck(deck, backup, {}).ok());
    }
    // Shorter, then longer than what is there: the old tail goes, the file grows.
    for (const std::string& from : {repaired, longer}) {
        SCOPED_TRACE(from);
        LockedDeck deck(original);
        lockForReplacement(deck);
        std::vector<std::string> steps;
        const auto record = [&](const char* step) {
            if (std::string_view(step) != "chunk-copied") {
                steps.emplace_back(step);
            }
            // Between the first write and the last, the header is zeros:
            // no reader takes the deck for a whole one.
            if (std::string_view(step) == "header-invalidated" || std::string_view(step) == "body-written") {
                // Taking 512 bytes is within bounds at both steps, since the deck and both sources
                // are far longer than that.
                const Bytes now = readFileBytes(original);
                EXPECT_EQ(Bytes(now.begin(), now.begin() + 512), Bytes(512, 0)) << step;
            }
        };
        const CopyResult result = replaceDeck(from, backup, deck, record);
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_TRUE(result.targetChanged);
        // The order is the point: the journal is complete before the first byte of the deck
        // changes, and the header is written only after the body.
        EXPECT_EQ(steps, (Names{"journal-written", "header-invalidated", "body-written", "overwritten"}));
        // The journal is gone once the deck is synced.
        EXPECT_EQ(namesIn(scratch.path()),
                  (Names{"deck (Backup).ppt", "deck.ppt", "hard.ppt", "longer.bin", "repaired.bin"}));
        EXPECT_EQ(readFileBytes(original), readFileBytes(from));
        EXPECT_EQ(readFileBytes(hardLink), readFileBytes(from));
        const struct stat after = statOf(original);
        // Same inode and two links: renaming a new file over the deck would have left hard.ppt
        // with the old contents.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, 2u);
    }
}

TEST_F(FileCopy, FailedReplacementsSayWhetherTheDeckWasTouched) {
    {
        LockedDeck deck(original);
        lockForReplacement(deck);
        // The same locked deck serves both attempts, so a failed replacement must leave the lock
        // and the file fit for another.
        const CopyResult missing = replaceDeck(scratch.file("missing source"), backup, deck, {});
        EXPECT_EQ(missing.error, ENOENT);
        EXPECT_FALSE(missing.targetChanged);

        // The rename way fails before the deck is touched, and leaves nothing.
        const CopyResult unreadable = replaceDeck("/proc/self/mem", backup, deck, {});
        EXPECT_EQ(unreadable.error, EIO);
        EXPECT_FALSE(unreadable.targetChanged);
        EXPECT_EQ(readFileBytes(original), originalBytes);
        EXPECT_EQ(namesIn(scratch.path()), (Names{"deck.ppt", "repaired.bin"}));
    }
    {
        // The path was given to another file after the lock was taken.
        LockedDeck deck(original);
        lockForReplacement(deck);
        writeFileBytes(scratch.file("other"), {1});
        ASSERT_EQ(::rename(scratch.file("other").c_str(), original.c_str()), 0);
        const CopyResult moved = replaceDeck(repaired, backup, deck, {});
        // replaceDeck compares the path with the locked file before renaming; otherwise it would
        // wipe out the file that has since taken the name.
        EXPECT_EQ(moved.error, ESTALE);
        EXPECT_FALSE(moved.targetChanged);
        EXPECT_EQ(readFileBytes(original), (Bytes{1}));
    }
    {
        // In place, the source is read whole for the journal before the
        // deck is touched; without a backup beside the deck nothing starts.
        writeFileBytes(original, originalBytes);
        // Linked before the deck is opened, because a new link moves the status-change time and
        // would make the deck look changed.
        ASSERT_EQ(::link(original.c_str(), scratch.file("hard.ppt").c_str()), 0);
        LockedDeck deck(original);
        lockForReplacement(deck);
        const CopyResult noBackup = replaceDeck(repaired, backup, deck, {});
        // The rename way above went through with no file under the backup name; only the overwrite
        // in place insists on one.
        EXPECT_EQ(noBackup.error, EXDEV);
        EXPECT_FALSE(noBackup.targetChanged);
        ASSERT_TRUE(backUpDeck(deck, backup, {}).ok());
        const CopyResult unreadable = replaceDeck("/proc/self/mem", backup, deck, {});
        EXPECT_EQ(unreadable.error, EIO);
        EXPECT_FALSE(unreadable.targetChanged);
        EXPECT_EQ(readFileBytes(original), originalBytes);
        EXPECT_EQ(namesIn(scratch.path()), (Names{"deck (Backup).ppt", "deck.ppt", "hard.ppt", "repaired.bin"}));
    }
}

// A change that leaves size and modification time alone (an attribute, the
// permissions) still moves the status-change time: checked once more just
// before the rename, and before an overwrite in place.
TEST_F(FileCopy, ADeckChangedBeforeItsReplacementIsLeftAlone) {
    struct Case {
        const char* name;
        bool hardLinked;  // overwritten in place rather than renamed over
        const char* changedAt;  // a step, or nullptr for before the replacement begins
    };
    const Case cases[] = {
        {"before the rename", false, "replacement-named"},
        {"before the replacement", false, nullptr},
        {"before the overwrite", true, nullptr},
    };
    // Either call moves the status-change time and leaves size and modification time as they were;
    // chmod steps in where user attributes are not supported, and works even if the mode is
    // already 0644.
    const auto change = [this] {
        if (::setxattr(original.c_str(), "user.trimora-test", "x", 1, 0) != 0) {
            ASSERT_EQ(::chmod(original.c_str(), 0644), 0);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(original.c_str());
        ::unlink(scratch.file("hard.ppt").c_str());
        // Both old names are removed first, so this is a new file with one link; a hard link left
        // from another case would switch replaceDeck to the overwrite in place.
        writeFileBytes(original, originalBytes);
        const std::string backup = scratch.file("deck (Backup).ppt");
        writeFileBytes(backup, originalBytes);
        if (c.hardLinked) {
            ASSERT_EQ(::link(original.c_str(), scratch.file("hard.ppt").c_str()), 0);
        }
        LockedDeck deck(original);
        lockForReplacement(deck);
        if (c.changedAt == nullptr) {
            change();
        }
        // At "replacement-named" the new file already stands in the folder under a name of its
        // own, so giving up there also means removing it, which the listing below checks.
        const CopyResult result = replaceDeck(repaired, backup, deck, [&](const char* step) {
            if (c.changedAt != nullptr && std::string_view(step) == c.changedAt) {
                change();
            }
        });
        EXPECT_EQ(result.error, ESTALE);
        EXPECT_FALSE(result.targetChanged);
        EXPECT_EQ(readFileBytes(original), originalBytes);
        Names expected{"deck (Backup).ppt", "deck.ppt", "repaired.bin"};
        if (c.hardLinked) {
            // Position 2 is just after "deck.ppt", which keeps the expected names sorted as
            // namesIn returns them.
            expected.insert(expected.begin() + 2, "hard.ppt");
        }
        EXPECT_EQ(namesIn(scratch.path()), expected);
    }
}

TEST_F(FileCopy, SaveAsWritesANewFileWithUsualPermissions) {
    const std::string output = scratch.file("out.ppt");
    const mode_t mask = ::umask(022);
    // The mask is put back before anything is asserted, so a failure here cannot change the modes
    // in later tests.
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
    // The 0600 belongs to the file that was replaced; a new name would have received the usual
    // permissions instead.
    EXPECT_EQ(statOf(output).st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(scratch.path()), (Names{"deck.ppt", "out.ppt", "repaired.bin"}));
}

TEST_F(FileCopy, FailedSaveAsLeavesTheTargetAndNoPartialFile) {
    const std::string output = scratch.file("out.ppt");
    writeFileBytes(output, {1, 2, 3});
    // The source opens but cannot be read, so the failure comes after the work has begun, and the
    // three old bytes must still be there.
    EXPECT_EQ(saveAsNewFile("/proc/self/mem", output).error, EIO);
    EXPECT_EQ(readFileBytes(output), (Bytes{1, 2, 3}));

    const std::string folder = scratch.file("a folder");
    std::filesystem::create_directory(folder);
    // A folder is refused as a target, not filled with a file; the listing at the end shows it is
    // still there.
    EXPECT_EQ(saveAsNewFile(repaired, folder).error, EISDIR);
    EXPECT_EQ(saveAsNewFile(repaired, scratch.file("no/such/out.ppt")).error, ENOENT);

    EXPECT_EQ(namesIn(scratch.path()), (Names{"a folder", "deck.ppt", "out.ppt", "repaired.bin"}));
}

}  // namespace
}  // namespace trimora
