#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "errors/Exception.h"
#include "repair/command/BackupName.h"
#include "repair/command/RepairCommand.h"
#include "support/TestFiles.h"
#include "command/RecordingView.h"

namespace trimora {
namespace {

using Kind = RepairResult::Kind;
using test::Bytes;
using test::readFileBytes;
using test::RecordingView;
using test::writeFileBytes;
using Events = std::vector<std::string>;

const Bytes ORIGINAL = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l', 0, 1, 2};
const Bytes REPAIRED = {'r', 'e', 'p', 'a', 'i', 'r', 'e', 'd'};
const std::string SUCCESS_3 = "Successfully fixed 3 flattened embedded objects.";
const std::string NO_PROBLEMS = "No problems found.";
const std::string NOT_PPT =
    "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files.";
const std::string NO_NAME = "Could not generate a suitable backup file name. Your file has not been modified.";

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Stands in for the repair driver: writes the repaired bytes to the output,
// as the driver does for outcomes 0 and 1, and reports what it was told to.
struct FakeFixer {
    int outcome = 1;
    int count = 0;
    std::string message = NO_PROBLEMS;
    int calls = 0;
    std::string lastInput;

    FixReport operator()(const std::string& input, const std::string& output) {
        ++calls;
        lastInput = input;
        if (outcome != 2) {
            writeFileBytes(output, REPAIRED);
        }
        return {outcome, count, message};
    }
};

class RepairCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFileBytes(deck, ORIGINAL);
        ASSERT_EQ(::chmod(deck.c_str(), 0640), 0);
        const struct timespec times[2] = {{1000000000, 0}, {1234567890, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, deck.c_str(), times, 0), 0);
    }

    void repairs(int count) {
        fixer.outcome = 0;
        fixer.count = count;
        fixer.message = "Successfully fixed " + std::to_string(count) + " flattened embedded objects.";
    }

    // The real temporary files and copies around the fake fixer; copies counted.
    RepairTools tools() {
        RepairTools tools = RepairTools::withFixer([this](const std::string& in, const std::string& out) {
            return fixer(in, out);
        });
        tools.backUp = [this, real = tools.backUp](const std::string& from, const std::string& to) {
            ++backupCopies;
            return backupError ? CopyResult{backupError, false} : real(from, to);
        };
        return tools;
    }

    RepairResult run(const std::string& pathText) { return RepairCommand(view, tools()).run(pathText); }

    void expectUntouched() {
        EXPECT_EQ(readFileBytes(deck), ORIGINAL);
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(exists(backupCandidate(deck, i))) << i;
        }
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }

    test::ScratchDir scratch;
    std::string deck = scratch.file("Q3.ppt");
    std::string firstBackup = scratch.file("Q3 (Backup).ppt");
    FakeFixer fixer;
    RecordingView view;
    int backupCopies = 0;
    int backupError = 0;
};

TEST_F(RepairCommandTest, BlankPathAsksForAFileAndFocusesThePathBox) {
    const RepairResult result = run(" \t  ");
    EXPECT_EQ(result.kind, Kind::EmptyPath);
    EXPECT_EQ(view.events, (Events{"error:Please select a file to repair.", "focus"}));
    EXPECT_EQ(fixer.calls, 0);
}

TEST_F(RepairCommandTest, RefusesWhatIsNotARegularFileWithoutStatusLines) {
    for (const std::string& path : {scratch.path(), scratch.file("missing.ppt"), std::string("/dev/null")}) {
        view.events.clear();
        const RepairResult result = run(path);
        EXPECT_EQ(result.kind, Kind::NotAccessible) << path;
        EXPECT_EQ(view.events, (Events{"error:The selected file does not exist or cannot be accessed."})) << path;
    }
    EXPECT_EQ(fixer.calls, 0);
}

TEST_F(RepairCommandTest, UsesThePathWithoutSurroundingBlanks) {
    run("  " + deck + " \t\n");
    EXPECT_EQ(fixer.lastInput, deck);
    EXPECT_EQ(view.statusLines, (std::vector<std::string>{"Checking file:", "Q3.ppt", NO_PROBLEMS}));
}

// The failure-handling table: for each outcome, the view's calls in order.
struct OutcomeCase {
    const char* name;
    int driverOutcome;
    std::string driverMessage;
    int takenBackups;      // candidates that exist before the repair
    int backupError;       // forced failure of the backup copy
    int replaceError;      // forced failure of the replacement copy (file untouched)
    Events expected;
    Kind kind;
};

TEST_F(RepairCommandTest, ReportsEveryOutcomeInOrder) {
    const std::string backupFailed = "Backup failed with error code 28. Your file has not been modified.";
    const std::string replaceFailed = "Backup failed with error code 30. Your file has not been modified.";
    const OutcomeCase cases[] = {
        {"driver error", 2, NOT_PPT, 0, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + NOT_PPT, "error:" + NOT_PPT, "busy:off"},
         Kind::Failed},
        {"nothing to fix", 1, NO_PROBLEMS, 0, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + NO_PROBLEMS, "info:" + NO_PROBLEMS,
          "busy:off"},
         Kind::NothingToFix},
        {"no free backup name", 0, SUCCESS_3, 10, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + NO_NAME, "error:" + NO_NAME, "busy:off"},
         Kind::NoBackupName},
        {"backup copy failed", 0, SUCCESS_3, 0, ENOSPC, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:Backing up your file as:",
          "status:Q3 (Backup).ppt", "status:" + backupFailed, "error:" + backupFailed, "busy:off"},
         Kind::BackupFailed},
        {"replacement copy failed", 0, SUCCESS_3, 1, 0, EROFS,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:Backing up your file as:",
          "status:Q3 (Backup 1).ppt", "status:" + replaceFailed, "error:" + replaceFailed, "busy:off"},
         Kind::ReplaceFailed},
        {"fixed and replaced", 0, SUCCESS_3, 2, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:Backing up your file as:",
          "status:Q3 (Backup 2).ppt", "status:" + SUCCESS_3, "info:" + SUCCESS_3, "busy:off"},
         Kind::Repaired},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir caseScratch;
        const std::string path = caseScratch.file("Q3.ppt");
        writeFileBytes(path, ORIGINAL);
        for (int i = 0; i < c.takenBackups; ++i) {
            writeFileBytes(backupCandidate(path, i), {'x'});
        }
        FakeFixer caseFixer;
        caseFixer.outcome = c.driverOutcome;
        caseFixer.count = c.driverOutcome == 0 ? 3 : 0;
        caseFixer.message = c.driverMessage;
        RepairTools caseTools = RepairTools::withFixer(std::ref(caseFixer));
        if (c.backupError) {
            caseTools.backUp = [&](const std::string&, const std::string&) { return CopyResult{c.backupError, false}; };
        }
        if (c.replaceError) {
            caseTools.replace = [&](const std::string&, const std::string&) { return CopyResult{c.replaceError, false}; };
        }
        RecordingView caseView;
        const RepairResult result = RepairCommand(caseView, caseTools).run(path);

        EXPECT_EQ(caseView.events, c.expected);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.message, c.expected[c.expected.size() - 2].substr(c.expected[c.expected.size() - 2].find(':') + 1));
        EXPECT_TRUE(caseScratch.temporaryFiles().empty());

        // Nothing lost: only "fixed and replaced" changes the file, and a
        // backup exists exactly when the backup copy succeeded.
        const std::string backup = backupCandidate(path, c.takenBackups);
        EXPECT_EQ(readFileBytes(path), c.kind == Kind::Repaired ? REPAIRED : ORIGINAL);
        const bool backupMade = c.kind == Kind::Repaired || c.kind == Kind::ReplaceFailed;
        EXPECT_EQ(result.backupPath.has_value(), backupMade);
        if (c.takenBackups < 10) {
            EXPECT_EQ(exists(backup), backupMade);
        }
        if (backupMade) {
            EXPECT_EQ(*result.backupPath, backup);
            EXPECT_EQ(readFileBytes(backup), ORIGINAL);
        }
        for (int i = 0; i < c.takenBackups; ++i) {
            EXPECT_EQ(readFileBytes(backupCandidate(path, i)), Bytes{'x'});  // never overwritten
        }
    }
}

TEST_F(RepairCommandTest, RepairedFileHasABackupIdenticalToTheOriginal) {
    repairs(3);
    const ino_t inode = [&] { struct stat s {}; ::stat(deck.c_str(), &s); return s.st_ino; }();
    const RepairResult result = run(deck);
    ASSERT_EQ(result.kind, Kind::Repaired);
    EXPECT_EQ(result.fixedCount, 3);
    EXPECT_EQ(result.outcome(), 0);
    EXPECT_EQ(readFileBytes(deck), REPAIRED);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
    struct stat backupInfo {}, deckInfo {};
    ASSERT_EQ(::stat(firstBackup.c_str(), &backupInfo), 0);
    ASSERT_EQ(::stat(deck.c_str(), &deckInfo), 0);
    EXPECT_EQ(backupInfo.st_mode & 07777, 0640u);
    EXPECT_EQ(backupInfo.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(backupInfo.st_mtim.tv_nsec, 5);
    EXPECT_EQ(deckInfo.st_ino, inode);  // replaced in place
    EXPECT_EQ(deckInfo.st_mode & 07777, 0640u);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST_F(RepairCommandTest, NoFreeBackupNameMakesNoCopy) {
    repairs(2);
    for (int i = 0; i < 10; ++i) {
        writeFileBytes(backupCandidate(deck, i), {'x'});
    }
    EXPECT_EQ(run(deck).kind, Kind::NoBackupName);
    EXPECT_EQ(backupCopies, 0);
    EXPECT_EQ(readFileBytes(deck), ORIGINAL);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST_F(RepairCommandTest, BackupCopyErrorNumberIsShown) {
    repairs(1);
    backupError = EACCES;
    const RepairResult result = run(deck);
    EXPECT_EQ(result.message, "Backup failed with error code 13. Your file has not been modified.");
    expectUntouched();
}

TEST_F(RepairCommandTest, HalfDoneReplacementIsUndoneFromTheBackup) {
    repairs(1);
    RepairTools halfway = tools();
    int replaceCalls = 0;
    halfway.replace = [&, real = halfway.replace](const std::string& from, const std::string& to) {
        if (++replaceCalls == 1) {
            writeFileBytes(to, {'h', 'a', 'l', 'f'});
            return CopyResult{EIO, true};
        }
        return real(from, to);
    };
    const RepairResult result = RepairCommand(view, halfway).run(deck);
    EXPECT_EQ(result.kind, Kind::ReplaceFailed);
    EXPECT_EQ(result.message, "Backup failed with error code 5. Your file has not been modified.");
    EXPECT_EQ(replaceCalls, 2);
    EXPECT_EQ(readFileBytes(deck), ORIGINAL);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST_F(RepairCommandTest, ReplacementThatCannotBeUndonePointsToTheBackup) {
    repairs(1);
    RepairTools broken = tools();
    broken.replace = [](const std::string&, const std::string& to) {
        writeFileBytes(to, {'h', 'a', 'l', 'f'});
        return CopyResult{EIO, true};
    };
    const RepairResult result = RepairCommand(view, broken).run(deck);
    EXPECT_EQ(result.kind, Kind::ReplaceFailed);
    EXPECT_EQ(result.message, "Replacing your file failed with error code 5, and your file could not be restored. "
                              "Your original file is kept as " + firstBackup + ".");
    EXPECT_EQ(view.events.at(view.events.size() - 2), "error:" + result.message);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
}

TEST_F(RepairCommandTest, TwoRepairsInARowAppendTheirLinesInTurn) {
    RepairCommand command(view, tools());
    repairs(2);
    command.run(deck);
    repairs(1);
    command.run(deck);
    EXPECT_EQ(view.statusLines, (std::vector<std::string>{
                                    "Checking file:", "Q3.ppt", "Backing up your file as:", "Q3 (Backup).ppt",
                                    "Successfully fixed 2 flattened embedded objects.",
                                    "Checking file:", "Q3.ppt", "Backing up your file as:", "Q3 (Backup 1).ppt",
                                    "Successfully fixed 1 flattened embedded objects."}));
    // The second backup holds what the first repair wrote.
    EXPECT_EQ(readFileBytes(scratch.file("Q3 (Backup 1).ppt")), REPAIRED);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
}

TEST_F(RepairCommandTest, TemporaryFileFailureEndsTheCommandWithAMessage) {
    RepairTools noTemp = tools();
    noTemp.makeTempFile = []() -> std::unique_ptr<TempFile> {
        throw TempFileCreationException(errnoDetail(ENOSPC));
    };
    const RepairResult result = RepairCommand(view, noTemp).run(deck);
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.message, "Temporary file creation failed [errno(28) - No space left on device]."
                              " Your file has not been modified.");
    EXPECT_EQ(view.events, (Events{"status:Checking file:", "status:Q3.ppt", "status:" + result.message,
                                   "error:" + result.message}));
    EXPECT_EQ(fixer.calls, 0);
    expectUntouched();
}

TEST_F(RepairCommandTest, UnexpectedFailureInTheDriverCleansUp) {
    RepairTools throwing = tools();
    throwing.fix = [](const std::string&, const std::string& output) -> FixReport {
        writeFileBytes(output, REPAIRED);
        throw std::runtime_error("boom");
    };
    const RepairResult result = RepairCommand(view, throwing).run(deck);
    EXPECT_EQ(result.message, "An unexpected error occurred. Your file has not been modified.");
    EXPECT_EQ(view.events.back(), "busy:off");
    EXPECT_EQ(view.events.at(view.events.size() - 2), "error:" + result.message);
    expectUntouched();
}

TEST_F(RepairCommandTest, CheckReportsWithoutChangingAnything) {
    repairs(4);
    RepairCommand command(view, tools());
    const RepairResult found = command.check(deck);
    EXPECT_EQ(found.kind, Kind::NeedsRepair);
    EXPECT_EQ(found.outcome(), 0);
    EXPECT_EQ(found.message, "4 flattened embedded objects found");
    fixer.outcome = 2;
    fixer.message = NOT_PPT;
    EXPECT_EQ(command.check(deck).kind, Kind::Failed);
    EXPECT_EQ(backupCopies, 0);
    expectUntouched();
}

TEST_F(RepairCommandTest, SaveAsWritesOutcomesZeroAndOneOnly) {
    const std::string output = scratch.file("out/fixed.ppt");
    std::filesystem::create_directory(scratch.file("out"));
    RepairCommand command(view, tools());
    for (int outcome : {0, 1}) {
        fixer.outcome = outcome;
        std::filesystem::remove(output);
        const RepairResult result = command.saveAs(deck, output);
        EXPECT_EQ(result.kind, Kind::Saved);
        EXPECT_EQ(result.outcome(), outcome);
        EXPECT_EQ(readFileBytes(output), REPAIRED);
    }
    std::filesystem::remove(output);
    fixer.outcome = 2;
    fixer.message = NOT_PPT;
    EXPECT_EQ(command.saveAs(deck, output).kind, Kind::Failed);
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(view.statusLines.at(2), "Saving the repaired file as:");
    EXPECT_EQ(view.statusLines.at(3), output);
    expectUntouched();
}

TEST_F(RepairCommandTest, SaveAsRefusesTheInputItself) {
    const std::string hardLink = scratch.file("same.ppt");
    ASSERT_EQ(::link(deck.c_str(), hardLink.c_str()), 0);
    RepairCommand command(view, tools());
    for (const std::string& output : {deck, hardLink}) {
        const RepairResult result = command.saveAs(deck, output);
        EXPECT_EQ(result.kind, Kind::SaveFailed);
        EXPECT_EQ(result.message, "The output file is the file being repaired. Choose another output file.");
    }
    EXPECT_EQ(fixer.calls, 0);
    EXPECT_TRUE(view.statusLines.empty());
    EXPECT_EQ(readFileBytes(deck), ORIGINAL);
}

}  // namespace
}  // namespace trimora
