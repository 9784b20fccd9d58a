/*
 * Checks how backup names are built and chosen. backupCandidate is tested as plain text work on
 * paths that need not exist, while makeBackupName is tested against real entries in a scratch
 * folder: each test first occupies some candidates, then expects the one with the lowest free
 * index, or an empty string when none can be used.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "command/BackupName.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

struct NameCase {
    const char* path;
    // Index 0 gives the suffix " (Backup)" without a number; the rows with 1, 2, 3 and 9 put the
    // index inside the parentheses.
    int index;
    const char* expected;
};

TEST(BackupCandidate, PutsTheSuffixBeforeTheFileNamesExtension) {
    const NameCase cases[] = {
        {"/decks/q3.ppt", 0, "/decks/q3 (Backup).ppt"},
        {"/decks/q3.ppt", 1, "/decks/q3 (Backup 1).ppt"},
        {"/decks/q3.ppt", 9, "/decks/q3 (Backup 9).ppt"},
        {"q3.ppt", 0, "q3 (Backup).ppt"},
        {"/decks/q3.final.ppt", 0, "/decks/q3.final (Backup).ppt"},
        {"/decks/q3.", 2, "/decks/q3 (Backup 2)."},
        // A dot in a folder name never starts the extension.
        {"/work.old/deck", 0, "/work.old/deck (Backup)"},
        {"work.old/deck", 3, "work.old/deck (Backup 3)"},
        // A leading dot belongs to the name.
        {".deck", 0, ".deck (Backup)"},
        {"/home/me/.deck", 1, "/home/me/.deck (Backup 1)"},
        {"/home/me/.deck.ppt", 0, "/home/me/.deck (Backup).ppt"},
        {"/decks/no extension", 0, "/decks/no extension (Backup)"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(backupCandidate(c.path, c.index), c.expected) << c.path << " #" << c.index;
    }
}

class MakeBackupName : public ::testing::Test {
protected:
    void touch(const std::string& path) { test::writeFileBytes(path, {1}); }
    test::ScratchDir scratch;
    std::string deck = scratch.file("q3.ppt");
};

TEST_F(MakeBackupName, TakesTheFirstFreeCandidate) {
    EXPECT_EQ(makeBackupName(deck), scratch.file("q3 (Backup).ppt"));
    touch(scratch.file("q3 (Backup).ppt"));
    EXPECT_EQ(makeBackupName(deck), scratch.file("q3 (Backup 1).ppt"));
    touch(scratch.file("q3 (Backup 1).ppt"));
    // Index 3 is taken while 2 is still free, so the expected answer shows that the search stops
    // at the first gap and does not continue after the highest taken number.
    touch(scratch.file("q3 (Backup 3).ppt"));
    EXPECT_EQ(makeBackupName(deck), scratch.file("q3 (Backup 2).ppt"));
}

TEST_F(MakeBackupName, CountsFoldersAndDanglingLinksAsTaken) {
    std::filesystem::create_directory(scratch.file("q3 (Backup).ppt"));
    // The link's target does not exist, so a test that follows links would call this name free.
    // Expecting index 2 requires the link itself to count.
    ASSERT_EQ(::symlink("/nonexistent/target", scratch.file("q3 (Backup 1).ppt").c_str()), 0);
    EXPECT_EQ(makeBackupName(deck), scratch.file("q3 (Backup 2).ppt"));
}

TEST_F(MakeBackupName, IsEmptyWhenAllTenAreTaken) {
    // Candidates have the indexes 0 to 9, so these ten files use up every name there is.
    for (int i = 0; i < 10; ++i) {
        touch(backupCandidate(deck, i));
    }
    EXPECT_EQ(makeBackupName(deck), "");
}

// The folder takes names of at most 255 bytes: " (Backup)" fits a 246-byte
// name, not a 247-byte one, and " (Backup 1)" needs two bytes more.
TEST_F(MakeBackupName, IsEmptyWhenTheNameWouldNotFitTheFolder) {
    // 242 letters and ".ppt" make 246 bytes; the 9 bytes of " (Backup)" bring the candidate to
    // exactly 255.
    const std::string fits = scratch.file(std::string(242, 'n') + ".ppt");
    EXPECT_EQ(makeBackupName(fits), scratch.file(std::string(242, 'n') + " (Backup).ppt"));
    const std::string tooLong = scratch.file(std::string(243, 'n') + ".ppt");
    EXPECT_EQ(makeBackupName(tooLong), "");
    touch(backupCandidate(fits, 0));
    EXPECT_EQ(makeBackupName(fits), "");  // " (Backup 1)" would be 257 bytes
}

TEST_F(MakeBackupName, StaysInTheFileFolderWhenTheFolderNameHasADot) {
    const std::string folder = scratch.file("work.old");
    std::filesystem::create_directory(folder);
    // Splitting the whole path at its last dot would give "work (Backup).old/deck", which lies in
    // another folder.
    EXPECT_EQ(makeBackupName(folder + "/deck"), folder + "/deck (Backup)");
}

}  // namespace
}  // namespace trimora
