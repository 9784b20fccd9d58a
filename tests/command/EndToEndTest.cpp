/*
 * Runs the repair command with its standard tools on presentations built in a scratch folder and,
 * when a corpus is present, on copies of real ones. Each test keeps the bytes of the file from
 * before the run and compares them with the deck and its backup afterwards, so the result is
 * judged by what is on disk as well as by the reported kind and message. The common rule is that a
 * run either repairs the deck and leaves an identical backup, or leaves the deck as it was with no
 * backup and no temporary file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>

#include "command/BackupName.h"
#include "command/RepairCommand.h"
#include "support/TestFiles.h"
#include "command/LockHolder.h"
#include "command/RecordingView.h"

// The command with the real repair driver, on built and on real presentations.
namespace trimora {
namespace {

using Kind = RepairResult::Kind;
using test::Bytes;
using test::readFileBytes;

constexpr uint32_t OLE_SHAPE_FLAG = 0x10;

// Counts the shapes that carry the flag by parsing the file again from disk, so a test sees what
// was really written and not what the repair reported.
int oleFlagged(const std::string& path) {
    const std::vector<uint32_t> flags = test::readBack(path).allShapeFlags();
    return static_cast<int>(std::count_if(flags.begin(), flags.end(), [](uint32_t f) { return f & OLE_SHAPE_FLAG; }));
}

// Looks at all ten names a backup can get, not just the first, so a backup under a later number is
// noticed too.
bool noBackups(const std::string& path) {
    for (int i = 0; i < 10; ++i) {
        if (std::filesystem::exists(backupCandidate(path, i))) {
            return false;
        }
    }
    return true;
}

class EndToEnd : public ::testing::Test {
protected:
    // The order of these members matters: path is built from scratch, and command is given view,
    // so each must be declared after the one it uses.
    test::ScratchDir scratch;
    std::string path = scratch.file("deck.ppt");
    test::RecordingView view;
    RepairCommand command{view};
};

TEST_F(EndToEnd, RepairsFlattenedShapesAtEveryDepthAndKeepsTheOriginal) {
    test::DeckContents inner;
    inner.flattened = 2;
    test::DeckContents outer;
    outer.flattened = 3;
    outer.withPicture = 1;
    // The inner deck is stored inside the outer one, so the expected count is the sum over both
    // levels: 3 flattened shapes outside and 2 inside make 5.
    outer.embedded = {test::deckBytes(inner)};
    test::deck(outer).write(path);
    const Bytes original = readFileBytes(path);

    const RepairResult result = command.run(path);
    ASSERT_EQ(result.kind, Kind::Repaired) << result.message;
    EXPECT_EQ(result.message, "Successfully fixed 5 flattened embedded objects.");
    EXPECT_EQ(readFileBytes(scratch.file("deck (Backup).ppt")), original);
    EXPECT_EQ(oleFlagged(path), 1);  // only the shape that names its object keeps the flag
    EXPECT_TRUE(scratch.temporaryFiles().empty());

    // A repaired deck must be stable: the second run finds nothing, leaves the same bytes and
    // takes no second backup name.
    const Bytes repaired = readFileBytes(path);
    EXPECT_EQ(command.run(path).kind, Kind::NothingToFix);
    EXPECT_EQ(readFileBytes(path), repaired);
    EXPECT_FALSE(std::filesystem::exists(scratch.file("deck (Backup 1).ppt")));
}

TEST_F(EndToEnd, LeavesCleanEncryptedAndForeignFilesAsTheyWere) {
    struct Case {
        const char* name;
        Bytes bytes;
        Kind kind;
        std::string message;
    };
    test::DeckContents clean;
    clean.withPicture = 2;
    test::DeckContents encrypted;
    encrypted.flattened = 1;
    // This deck also has a flattened shape, so the refusal shows that the encryption token decides
    // before any shape is counted as repairable.
    encrypted.headerToken = test::TOKEN_ENCRYPTED;
    const Case cases[] = {
        {"clean", test::deckBytes(clean), Kind::NothingToFix, "No problems found."},
        {"encrypted", test::deckBytes(encrypted), Kind::Failed,
         "This tool cannot repair encrypted or password-protected files."},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, Kind::Failed,
         "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files."},
        {"empty", Bytes{}, Kind::Failed,
         "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files."},
    };
    // All cases use the same path and overwrite each other's file. That works because no case may
    // leave a backup behind, which the checks at the end of each round confirm.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFileBytes(path, c.bytes);
        const RepairResult result = command.run(path);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(readFileBytes(path), c.bytes);
        EXPECT_TRUE(noBackups(path));
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }
}

TEST_F(EndToEnd, RealFilesLoseNothing) {
    const std::vector<std::string> files = test::corpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "corpus folder absent (TRIMORA_CORPUS_DIR)";
    }
    for (const std::string& source : files) {
        SCOPED_TRACE(source);
        const std::string copy = scratch.file(std::filesystem::path(source).filename().string());
        // The command rewrites the file it is given, so it works on a copy and the corpus stays
        // unchanged for later runs.
        std::filesystem::copy_file(source, copy);
        const Bytes original = readFileBytes(source);
        const RepairResult result = command.run(copy);
        // The outcome for a real file is not known beforehand, so the test accepts repaired,
        // nothing to fix and failed, and checks for each what must hold for the user's data.
        if (result.kind == Kind::Repaired) {
            ASSERT_TRUE(result.backupPath.has_value());
            EXPECT_EQ(readFileBytes(*result.backupPath), original);
            EXPECT_EQ(command.check(copy).kind, Kind::NothingToFix);
        } else {
            EXPECT_TRUE(result.kind == Kind::NothingToFix || result.kind == Kind::Failed) << result.message;
            EXPECT_EQ(readFileBytes(copy), original);
            EXPECT_TRUE(noBackups(copy));
        }
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }
}

TEST_F(EndToEnd, AFileAnotherProcessHoldsLockedIsLeftAsItWas) {
    test::DeckContents contents;
    contents.flattened = 2;
    test::deck(contents).write(path);
    const Bytes original = readFileBytes(path);
    struct Case {
        const char* name;
        short lock;
        std::string message;
    };
    const Case cases[] = {
        // A reader lets the repair run, but not the replacement.
        {"read lock", F_RDLCK, "Another repair is using this file. Your file has not been modified."},
        // A writer keeps the repair from reading the file at all.
        {"write lock", F_WRLCK, "Another repair is using this file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairResult result;
        {
            // The block limits the lock to the call of run. Leaving it ends the other process and
            // waits for it, so the next case starts with no lock left over.
            const test::LockHolder other(path, c.lock);
            result = command.run(path);
        }
        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(result.backupPath.has_value());
        EXPECT_EQ(readFileBytes(path), original);
        EXPECT_TRUE(noBackups(path));
        EXPECT_TRUE(scratch.temporaryFiles().empty());
        // One entry is the deck itself; this also catches leftovers whose names the two checks
        // above do not look for.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
    }
    // Once the other process lets go, the same file is repaired.
    EXPECT_EQ(command.run(path).kind, Kind::Repaired);
}

TEST_F(EndToEnd, TheFileReadIsTheFileLocked) {
    test::DeckContents flattened;
    flattened.flattened = 2;
    test::deck(flattened).write(path);
    const std::string cleanPath = scratch.file("clean.ppt");
    test::deck(test::DeckContents{}).write(cleanPath);
    const Bytes clean = readFileBytes(cleanPath);
    // Another file put in place of the deck once it is locked: the driver
    // still reads the locked deck (and finds shapes to repair), and the
    // replacement sees that the path names another file now.
    RepairTools tools = RepairTools::standard();
    tools.onStep = [&](const char* step) {
        if (std::string(step) == "deck-locked") {
            // A failed ASSERT returns from this lambda only; the checks after the run then show
            // that the swap did not happen.
            ASSERT_EQ(::rename(cleanPath.c_str(), path.c_str()), 0);
        }
    };
    RepairCommand swapped{view, std::move(tools)};
    const RepairResult result = swapped.run(path);
    EXPECT_EQ(result.kind, Kind::Failed);
    // The clean deck has no flattened shapes, so a count of 2 can only come from the deck that was
    // locked first.
    EXPECT_EQ(result.fixedCount, 2);
    EXPECT_NE(result.message.find("changed by another program"), std::string::npos) << result.message;
    EXPECT_EQ(readFileBytes(path), clean);
    EXPECT_TRUE(noBackups(path));
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

}  // namespace
}  // namespace trimora
