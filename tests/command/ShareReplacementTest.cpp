/*
 * Runs whole repairs on a local scratch folder while a stubbed file system lookup reports the deck
 * as lying on a network share. The fixture builds tools whose fixer writes fixed bytes, so the
 * deck need not be a real presentation, and whose ordinary backup and replace hooks fail with
 * EBADF, so a run that takes the wrong route cannot pass. Each test hands such tools to
 * RepairCommand with a recording view, then compares the result, the bytes of the deck and its
 * backup, and the names left in the folder. Some kinds of share are repaired by new files, others
 * are refused, and tests inject failures by replacing one hook before the run.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "command/RepairCommand.h"
#include "command/RecordingView.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using Kind = RepairResult::Kind;
using test::Bytes;
using test::readFileBytes;
using test::writeFileBytes;
using Names = std::vector<std::string>;

// The zero and control bytes make the comparisons binary ones, and the 11 bytes here against the 8
// of the repaired content make the two differ in length as well as in content.
const Bytes ORIGINAL = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l', 0, 1, 2};
const Bytes REPAIRED = {'r', 'e', 'p', 'a', 'i', 'r', 'e', 'd'};
const std::string NO_LOCKS =
    "This share offers no locks: your file is checked to be unchanged right before it is replaced.";

// The deck's folder, taken for the given file system: the ways of the
// shares run here on a local folder.
class ShareReplacementTest : public ::testing::Test {
protected:
    // Gives the deck mode 0640, which differs from the 0644 a new file commonly gets, so a
    // replacement that forgets to carry the mode over shows up. A failed assertion here keeps the
    // test body from running.
    void SetUp() override {
        writeFileBytes(deck, ORIGINAL);
        ASSERT_EQ(::chmod(deck.c_str(), 0640), 0);
    }

    RepairTools toolsOn(FileSystemKind kind, int outcome = 0) {
        // The outcome is captured by value because the fixer is called after this method has
        // returned. With 0 it reports 2 fixed objects; with another value it reports 0 and the "No
        // problems found." line, though the bytes are written either way.
        RepairTools tools = RepairTools::withFixer([outcome](const std::string&, const std::string& output) {
            writeFileBytes(output, REPAIRED);
            return FixReport{outcome, outcome == 0 ? 2 : 0,
                             outcome == 0 ? "Successfully fixed 2 flattened embedded objects." : "No problems found."};
        });
        tools.learnFileSystem = [kind](const std::string&) {
            FileSystem fileSystem;
            fileSystem.kind = kind;
            return fileSystem;
        };
        // A repair must never come this way on these file systems.
        tools.backUp = [](const LockedDeck&, const std::string&, const StepHook&) { return CopyResult{EBADF, false}; };
        tools.replace = [](const std::string&, const std::string&, const LockedDeck&, const StepHook&) {
            return CopyResult{EBADF, false};
        };
        return tools;
    }

    // Collects the folder's entries except those beginning with "trm", so such leftovers do not
    // show in these comparisons. The names are sorted because directory iteration has no defined
    // order; "Q3 (Backup).ppt" comes before "Q3.ppt" since a blank sorts below a dot.
    Names names() const {
        Names found;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("trm", 0) != 0) {
                found.push_back(name);
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // Must stay declared before the two paths: members are initialised in declaration order, and
    // both initialisers call scratch.file().
    test::ScratchDir scratch;
    std::string deck = scratch.file("Q3.ppt");
    std::string backup = scratch.file("Q3 (Backup).ppt");
    test::RecordingView view;
};

TEST_F(ShareReplacementTest, SharesWithoutLocksAreRepairedByNewFilesAlone) {
    for (const FileSystemKind kind : {FileSystemKind::GvfsFuse, FileSystemKind::Sshfs, FileSystemKind::Smbnetfs,
                                      FileSystemKind::Unknown}) {
        SCOPED_TRACE(rowFor(kind).name);
        // One fixture serves all the passes, so the deck left repaired by the previous kind is put
        // back and its backup removed; otherwise the checks below could be met by files from an
        // earlier pass.
        writeFileBytes(deck, ORIGINAL);
        std::filesystem::remove(backup);
        // Without this, the status line recorded for the first kind would satisfy the search below
        // for the later ones.
        view.events.clear();
        const RepairResult result = RepairCommand(view, toolsOn(kind)).run(deck);
        EXPECT_EQ(result.kind, Kind::Repaired) << result.message;
        EXPECT_EQ(readFileBytes(deck), REPAIRED);
        EXPECT_EQ(readFileBytes(backup), ORIGINAL);
        EXPECT_EQ(names(), (Names{"Q3 (Backup).ppt", "Q3.ppt"}));
        EXPECT_NE(std::find(view.events.begin(), view.events.end(), "status:" + NO_LOCKS), view.events.end());
        struct stat info {};
        ASSERT_EQ(::stat(deck.c_str(), &info), 0);
        // The deck is now a new file put in the old one's place, so its mode is 0640 only if the
        // repair copied it. The mask drops the file type bits that st_mode also holds.
        EXPECT_EQ(info.st_mode & 0777, 0640u);
    }
}

TEST_F(ShareReplacementTest, ADeckChangedBeforeTheRenameIsNotReplaced) {
    RepairTools tools = toolsOn(FileSystemKind::GvfsFuse);
    tools.onStep = [this](const char* step) {
        // The hook plays the other program: it writes into the deck once the repaired file exists
        // but before it takes the deck's place. The name is turned into a std::string because
        // comparing two char pointers would compare addresses.
        if (std::string(step) == "replacement-written") {
            writeFileBytes(deck, {'o', 't', 'h', 'e', 'r'});
        }
    };
    const RepairResult result = RepairCommand(view, tools).run(deck);
    EXPECT_EQ(result.kind, Kind::ReplaceFailed);
    EXPECT_EQ(result.message,
              "The file was changed by another program while it was being repaired. It has not been replaced; "
              "repair it again.");
    // The other program's bytes survive, while the backup still holds the content from before that
    // write, which shows that it was taken earlier in the run.
    EXPECT_EQ(readFileBytes(deck), (Bytes{'o', 't', 'h', 'e', 'r'}));
    EXPECT_EQ(readFileBytes(backup), ORIGINAL);
    // The repaired file written beside it is gone with the run.
    EXPECT_EQ(names(), (Names{"Q3 (Backup).ppt", "Q3.ppt"}));
}

TEST_F(ShareReplacementTest, FailuresAreToldInWordsAndLeaveTheDeck) {
    // An error of 0 means that the stage is not made to fail. A case with a backup error stubs
    // only the backup; the others keep the real share backup and stub only the replacement.
    struct Case {
        int backupError;
        int replaceError;
        std::string message;
    };
    const Case cases[] = {
        {EIO, 0, "Backup failed. The server reported an input/output error (error 5). "
                 "Your file has not been modified."},
        {0, EBUSY, "Replacing your file failed. The file is in use on the server (error 16). "
                   "Your file has not been modified."},
        // Refused for want of permission: the backup goes too, nothing is left.
        {0, EACCES, "Your file cannot be replaced on this share. You do not have permission to use this file or "
                    "its folder (error 13). Your file has not been modified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The EBUSY case leaves its backup behind, which would make the existence check of the
        // next case fail.
        std::filesystem::remove(backup);
        RepairTools tools = toolsOn(FileSystemKind::Smbnetfs);
        if (c.backupError != 0) {
            // Capturing the case by reference is sound here because the tools live only within
            // this pass of the loop, and the case array outlives it.
            tools.backUpOnShare = [&c](const LockedDeck&, const std::string&, const StepHook&) {
                return CopyResult{c.backupError, false};
            };
        } else {
            tools.replaceOnShare = [&c](const std::string&, const ShareDeck&, const std::function<void()>&,
                                        const StepHook&) { return CopyResult{c.replaceError, false}; };
        }
        const RepairResult result = RepairCommand(view, tools).run(deck);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(readFileBytes(deck), ORIGINAL);
        // Traced through the cases: EIO on backup has a replace error of 0, so no backup path is
        // expected; EBUSY on replace expects one; EACCES on replace expects none. The next check
        // ties the reported path to what is really on disk, so a result cannot name a backup that
        // was removed.
        EXPECT_EQ(result.backupPath.has_value(), c.replaceError != 0 && c.replaceError != EACCES);
        EXPECT_EQ(std::filesystem::exists(backup), result.backupPath.has_value());
    }
}

TEST_F(ShareReplacementTest, WhereTheServerMayLoseTheDeckNothingIsReplacedAndTheUserIsToldHow) {
    for (const FileSystemKind kind : {FileSystemKind::Davfs, FileSystemKind::Rclone}) {
        SCOPED_TRACE(rowFor(kind).name);
        view.events.clear();
        // The lambda is called at once so that the snapshot can be const, and it is taken before
        // the run so that there is something to compare against.
        const struct stat before = [&] {
            struct stat info {};
            ::stat(deck.c_str(), &info);
            return info;
        }();
        const RepairResult result = RepairCommand(view, toolsOn(kind)).run(deck);
        EXPECT_EQ(result.kind, Kind::CannotReplace);
        // Only fragments of the message are checked: the refusal itself and the two ways out it
        // must offer, saving elsewhere with --output or copying with a file manager.
        EXPECT_NE(result.message.find("it is not repaired in place"), std::string::npos) << result.message;
        EXPECT_NE(result.message.find("(--output)"), std::string::npos);
        EXPECT_NE(result.message.find("file manager"), std::string::npos);
        EXPECT_EQ(readFileBytes(deck), ORIGINAL);
        EXPECT_EQ(names(), (Names{"Q3.ppt"}));
        struct stat after {};
        ASSERT_EQ(::stat(deck.c_str(), &after), 0);
        // The change time moves on writes, mode changes and renames, and programs cannot set it
        // back through the usual calls. Comparing it therefore also catches a deck that was
        // touched and then restored to the same bytes.
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        // Checking and saving elsewhere work as everywhere.
        EXPECT_EQ(RepairCommand(view, toolsOn(kind)).check(deck).kind, Kind::NeedsRepair);
        const std::string output = scratch.file("out.ppt");
        EXPECT_EQ(RepairCommand(view, toolsOn(kind)).saveAs(deck, output).kind, Kind::Saved);
        EXPECT_EQ(readFileBytes(output), REPAIRED);
        // Removed so that the next kind finds only the deck in the folder, as the names check
        // above demands.
        std::filesystem::remove(output);
    }
}

}  // namespace
}  // namespace trimora
