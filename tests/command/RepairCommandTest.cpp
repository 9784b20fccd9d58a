/*
 * Tests the repair command around a fake driver, so that each outcome, error and race can be
 * forced. The fixture's tools() joins the fake to the real temporary files and copies; a test then
 * swaps single tools for ones that fail, throw or change the deck, runs the command and checks the
 * recorded view calls, the result and the folder. The later tests use the onStep hook to look at
 * the disk in the middle of a run. The rule behind nearly all of them is that the user's content
 * survives under the deck's name or in its backup.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "io/FileDescriptor.h"
#include "command/BackupName.h"
#include "command/RepairCommand.h"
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

// The two contents differ in length, 11 bytes against 8, and this one has a zero byte, so a missed
// truncation or a copy that stops at a zero shows up.
const Bytes ORIGINAL = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l', 0, 1, 2};
const Bytes REPAIRED = {'r', 'e', 'p', 'a', 'i', 'r', 'e', 'd'};
const std::string SUCCESS_3 = "Successfully fixed 3 flattened embedded objects.";
const std::string NO_PROBLEMS = "No problems found.";
const std::string NOT_PPT =
    "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files.";
const std::string NO_NAME = "Could not generate a suitable backup file name. Your file has not been modified.";

// Uses lstat, so a link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

using Names = std::vector<std::string>;

// Names in the folder, sorted, without the temporary files ("trm…") of the
// driver's stand-in: the scratch folder is also the temporary folder.
Names namesIn(const std::string& folder) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // A search limited to position 0 tests the start of the name only; a name with "trm"
        // further on stays in the list.
        if (name.rfind("trm", 0) != 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Stands in for the repair driver: writes the repaired bytes to the output,
// as the driver does for outcomes 0 and 1, and reports what it was told to.
struct FakeFixer {
    // 0 means repaired, 1 nothing to fix and 2 a driver error. A test that sets nothing gets
    // "nothing to fix".
    int outcome = 1;
    int count = 0;
    std::string message = NO_PROBLEMS;
    int calls = 0;
    std::string lastInput;

    FixReport operator()(const std::string& input, const std::string& output) {
        ++calls;
        lastInput = input;
        // With outcome 2 the output is left unwritten, so a command that used it anyway would not
        // find the repaired bytes there.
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
        // An unusual mode and a time in the past let the tests tell kept metadata from that of a
        // freshly created file. The time comes last because writing the file would change it.
        const struct timespec times[2] = {{1000000000, 0}, {1234567890, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, deck.c_str(), times, 0), 0);
    }

    // Sets up the fake for a successful repair with the same wording the command is expected to
    // pass on, so tests can compare the full message.
    void repairs(int count) {
        fixer.outcome = 0;
        fixer.count = count;
        fixer.message = "Successfully fixed " + std::to_string(count) + " flattened embedded objects.";
    }

    // The real temporary files and copies around the fake fixer; copies counted.
    RepairTools tools() {
        // The lambda reaches the fixture's fixer through this, so changing fixer after a command
        // has been built still affects its next run. Several tests depend on that.
        RepairTools tools = RepairTools::withFixer([this](const std::string& in, const std::string& out) {
            return fixer(in, out);
        });
        // The capture copies the real function before the assignment replaces it; the wrapper can
        // therefore call it without calling itself.
        tools.backUp = [this, real = tools.backUp](const LockedDeck& deck, const std::string& to,
                                                   const StepHook& step) {
            ++backupCopies;
            // Any nonzero error number stands for a copy that failed before touching its target,
            // so nothing is created under the backup name.
            return backupError ? CopyResult{backupError, false} : real(deck, to, step);
        };
        return tools;
    }

    // Each call builds a new command, while the view and the fake are shared, so events and call
    // counts add up over several runs in one test.
    RepairResult run(const std::string& pathText) { return RepairCommand(view, tools()).run(pathText); }

    // The state expected after a failure or a mere check: original bytes, none of the ten backup
    // names in use and no temporary file.
    void expectUntouched() {
        EXPECT_EQ(readFileBytes(deck), ORIGINAL);
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(exists(backupCandidate(deck, i))) << i;
        }
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }

    // The two paths below are made from scratch, so it has to be declared before them.
    test::ScratchDir scratch;
    std::string deck = scratch.file("Q3.ppt");
    std::string firstBackup = scratch.file("Q3 (Backup).ppt");
    FakeFixer fixer;
    RecordingView view;
    int backupCopies = 0;
    int backupError = 0;
};

TEST_F(RepairCommandTest, EmptyPathAsksForAFileAndFocusesThePathBox) {
    const RepairResult result = run("");
    EXPECT_EQ(result.kind, Kind::EmptyPath);
    // The exact list also shows what must not happen: no status line and no busy state for an
    // empty path.
    EXPECT_EQ(view.events, (Events{"error:Please select a file to repair.", "focus"}));
    EXPECT_EQ(fixer.calls, 0);
}

TEST_F(RepairCommandTest, RefusesWhatIsNotARegularFileWithoutStatusLines) {
    // A folder, a missing name and a device each fail the regular-file test for a different reason
    // but must look the same to the user.
    for (const std::string& path : {scratch.path(), scratch.file("missing.ppt"), std::string("/dev/null")}) {
        view.events.clear();
        const RepairResult result = run(path);
        EXPECT_EQ(result.kind, Kind::NotAccessible) << path;
        EXPECT_EQ(view.events, (Events{"error:The selected file does not exist or cannot be accessed."})) << path;
    }
    EXPECT_EQ(fixer.calls, 0);
}

// Blanks, a carriage return and bytes that are not UTF-8 are part of a name:
// the file named exactly is repaired, and the one a trimmed name would
// give is not looked at.
TEST_F(RepairCommandTest, UsesThePathExactlyAsGiven) {
    // The fake would repair whatever it is given, so the call count of zero below shows that none
    // of these names got as far as the driver.
    repairs(1);
    // Trimming any of the first three would give the existing deck, so a command that trims would
    // wrongly succeed here.
    for (const std::string& missing : {" " + deck, deck + " ", deck + "\r", std::string(" \t ")}) {
        view.events.clear();
        EXPECT_EQ(run(missing).kind, Kind::NotAccessible) << missing;
        EXPECT_EQ(view.events, (Events{"error:The selected file does not exist or cannot be accessed."}));
    }
    EXPECT_EQ(fixer.calls, 0);

    // The hex escape ends at the dot, which is no hex digit, so the name holds the single byte
    // 0xFF. That byte cannot occur in UTF-8.
    for (const std::string name : {" Q3.ppt", "Q3.ppt ", "Q3.ppt\r", "\tQ3\xff.ppt"}) {
        SCOPED_TRACE(name);
        const std::string exact = scratch.file(name);
        writeFileBytes(exact, ORIGINAL);
        view.statusLines.clear();
        fixer.lastInput.clear();
        const RepairResult result = run(exact);
        EXPECT_EQ(result.kind, Kind::Repaired);
        EXPECT_EQ(result.path, exact);
        EXPECT_EQ(fixer.lastInput, exact);
        EXPECT_EQ(view.statusLines.at(1), name);
        EXPECT_EQ(readFileBytes(exact), REPAIRED);
        ASSERT_TRUE(result.backupPath);
        EXPECT_EQ(readFileBytes(*result.backupPath), ORIGINAL);
    }
    expectUntouched();  // Q3.ppt itself
}

// A message box waits for the user, who may go and open the file meanwhile:
// by then the run has let go of it, its lock and its temporary file.
TEST_F(RepairCommandTest, MessageBoxesWaitWithTheFileReleased) {
    // Runs a callback before it records the box. During the callback the last event is therefore
    // still the one before the box, which is how the test sees that "busy:off" came first.
    struct BoxView : RecordingView {
        std::function<void()> whileBoxOpen;
        void showErrorBox(const std::string& message) override {
            whileBoxOpen();
            RecordingView::showErrorBox(message);
        }
        void showInformationBox(const std::string& message) override {
            whileBoxOpen();
            RecordingView::showInformationBox(message);
        }
    };
    struct Case {
        const char* name;
        int outcome;
        bool check;
        const char* box;
    };
    const Case cases[] = {
        {"repaired", 0, false, "info"},
        {"nothing to fix", 1, false, "info"},
        {"driver error", 2, false, "error"},
        {"check finds objects", 0, true, "info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixer.outcome = c.outcome;
        fixer.count = c.outcome == 0 ? 1 : 0;
        int boxes = 0;
        BoxView boxView;
        boxView.whileBoxOpen = [&] {
            ++boxes;
            EXPECT_TRUE(scratch.temporaryFiles().empty());
            // Opens the deck as another program would and asks for an exclusive lock, which
            // conflicts even with a read lock that the run had kept.
            const int fd = ::open(deck.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(lockWholeFile(fd, F_WRLCK)) << "the deck is still locked";
            ::close(fd);
            EXPECT_EQ(boxView.events.back(), "busy:off");
        };
        RepairCommand command(boxView, tools());
        const RepairResult result = c.check ? command.check(deck) : command.run(deck);
        // Exactly one box per run; a count of zero would mean that the checks in the callback
        // never ran.
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(boxView.events.back(), std::string(c.box) + ":" + result.message);
    }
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
    // The texts contain Linux error numbers: ENOSPC is 28 and EROFS is 30.
    const std::string backupFailed = "Backup failed. The disk is full (error 28). Your file has not been modified.";
    const std::string replaceFailed =
        "Replacing your file failed. The file system is read-only (error 30). Your file has not been modified.";
    const OutcomeCase cases[] = {
        {"driver error", 2, NOT_PPT, 0, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + NOT_PPT, "busy:off", "error:" + NOT_PPT},
         Kind::Failed},
        {"nothing to fix", 1, NO_PROBLEMS, 0, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + NO_PROBLEMS, "busy:off",
          "info:" + NO_PROBLEMS},
         Kind::NothingToFix},
        {"no free backup name", 0, SUCCESS_3, 10, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + NO_NAME, "busy:off", "error:" + NO_NAME},
         Kind::NoBackupName},
        {"backup copy failed", 0, SUCCESS_3, 0, ENOSPC, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:Backing up your file as:",
          "status:Q3 (Backup).ppt", "status:" + backupFailed, "busy:off", "error:" + backupFailed},
         Kind::BackupFailed},
        {"replacement copy failed", 0, SUCCESS_3, 1, 0, EROFS,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:Backing up your file as:",
          "status:Q3 (Backup 1).ppt", "status:" + replaceFailed, "busy:off", "error:" + replaceFailed},
         Kind::ReplaceFailed},
        {"fixed and replaced", 0, SUCCESS_3, 2, 0, 0,
         {"status:Checking file:", "status:Q3.ppt", "busy:on", "status:Backing up your file as:",
          "status:Q3 (Backup 2).ppt", "status:" + SUCCESS_3, "busy:off", "info:" + SUCCESS_3},
         Kind::Repaired},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, so that backups made by one case do not occupy names
        // in the next.
        test::ScratchDir caseScratch;
        const std::string path = caseScratch.file("Q3.ppt");
        writeFileBytes(path, ORIGINAL);
        // Occupies the indexes from 0 up, so the next free index equals takenBackups: 2 taken
        // files lead to "(Backup 2)", and 10 leave no name.
        for (int i = 0; i < c.takenBackups; ++i) {
            writeFileBytes(backupCandidate(path, i), {'x'});
        }
        FakeFixer caseFixer;
        caseFixer.outcome = c.driverOutcome;
        caseFixer.count = c.driverOutcome == 0 ? 3 : 0;
        caseFixer.message = c.driverMessage;
        // std::ref passes the fake itself, not a copy of it.
        RepairTools caseTools = RepairTools::withFixer(std::ref(caseFixer));
        if (c.backupError) {
            caseTools.backUp = [&](const LockedDeck&, const std::string&, const StepHook&) {
                // The false says that the target was not touched, so the command has nothing to
                // undo.
                return CopyResult{c.backupError, false};
            };
        }
        if (c.replaceError) {
            caseTools.replace = [&](const std::string&, const std::string&, const LockedDeck&, const StepHook&) {
                return CopyResult{c.replaceError, false};
            };
        }
        RecordingView caseView;
        const RepairResult result = RepairCommand(caseView, caseTools).run(path);

        EXPECT_EQ(caseView.events, c.expected);
        EXPECT_EQ(result.kind, c.kind);
        // Cuts the event at its first colon: "info:No problems found." leaves "No problems
        // found.". Colons later in the message are kept, and the box must show the same text as
        // the result.
        EXPECT_EQ(result.message, c.expected.back().substr(c.expected.back().find(':') + 1));
        EXPECT_TRUE(caseScratch.temporaryFiles().empty());

        // Nothing lost: only "fixed and replaced" changes the file, and a
        // backup exists exactly when the backup copy succeeded.
        const std::string backup = backupCandidate(path, c.takenBackups);
        EXPECT_EQ(readFileBytes(path), c.kind == Kind::Repaired ? REPAIRED : ORIGINAL);
        // A failed replacement also leaves a backup, because the backup is finished before the
        // replacement starts.
        const bool backupMade = c.kind == Kind::Repaired || c.kind == Kind::ReplaceFailed;
        EXPECT_EQ(result.backupPath.has_value(), backupMade);
        // With ten names taken, the computed name would have index 10, which the command never
        // tries.
        if (c.takenBackups < 10) {
            EXPECT_EQ(exists(backup), backupMade);
        }
        if (backupMade) {
            EXPECT_EQ(*result.backupPath, backup);
            EXPECT_EQ(readFileBytes(backup), ORIGINAL);
        }
        for (int i = 0; i < c.takenBackups; ++i) {
            // The single byte proves that the files already there were skipped.
            EXPECT_EQ(readFileBytes(backupCandidate(path, i)), Bytes{'x'});  // never overwritten
        }
    }
}

TEST_F(RepairCommandTest, RepairedFileHasABackupIdenticalToTheOriginal) {
    repairs(3);
    // Taken before the run, because afterwards the name belongs to another file.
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
    EXPECT_NE(deckInfo.st_ino, inode);  // a new file was renamed over it
    EXPECT_EQ(deckInfo.st_mode & 07777, 0640u);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
    // The backup and the deck are all that may be left; a helper file under any name not starting
    // with "trm" would appear here.
    EXPECT_EQ(namesIn(scratch.path()), (Names{"Q3 (Backup).ppt", "Q3.ppt"}));
}

TEST_F(RepairCommandTest, NoFreeBackupNameMakesNoCopy) {
    repairs(2);
    for (int i = 0; i < 10; ++i) {
        writeFileBytes(backupCandidate(deck, i), {'x'});
    }
    EXPECT_EQ(run(deck).kind, Kind::NoBackupName);
    // The search for a name comes before the copy, so without a name the copier must not even be
    // called.
    EXPECT_EQ(backupCopies, 0);
    EXPECT_EQ(readFileBytes(deck), ORIGINAL);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST_F(RepairCommandTest, BackupCopyErrorNumberIsShown) {
    repairs(1);
    // EACCES is 13 on Linux, the number shown in the message together with its explanation.
    backupError = EACCES;
    const RepairResult result = run(deck);
    EXPECT_EQ(result.message, "Backup failed. You do not have permission to use this file or its folder (error 13). "
                              "Your file has not been modified.");
    expectUntouched();
}

TEST_F(RepairCommandTest, HalfDoneReplacementIsUndoneFromTheBackup) {
    repairs(1);
    // A copier that says it failed half-way, and one that throws the file
    // layer's exception: both have touched the file.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns");
        RepairTools halfway = tools();
        int replaceCalls = 0;
        // Sabotages the first call only. The second call is the command's own attempt to put the
        // backup's content back, and that one goes to the real tool.
        halfway.replace = [&, real = halfway.replace](const std::string& from, const std::string& backup,
                                                      const LockedDeck& locked, const StepHook& step) {
            if (++replaceCalls == 1) {
                writeFileBytes(locked.getPath(), {'h', 'a', 'l', 'f'});
                if (throws) {
                    // The exception carries the same error number as the returned result, so both
                    // rounds must end in the same message.
                    throw IOException(dualDetail(errnoDetail(EIO), stringDetail(locked.getPath())));
                }
                return CopyResult{EIO, true};
            }
            return real(from, backup, locked, step);
        };
        // Measured again in each round, since the undo has to bring back the modification time
        // along with the bytes.
        struct stat before {};
        ASSERT_EQ(::stat(deck.c_str(), &before), 0);
        const RepairResult result = RepairCommand(view, halfway).run(deck);
        EXPECT_EQ(result.kind, Kind::ReplaceFailed);
        // Not a backup failure: the backup is good, the replacement failed.
        EXPECT_EQ(result.message, "Replacing your file failed. The server reported an input/output error (error 5). "
                                  "Your file has not been modified.");
        // One call for the replacement and one for the undo.
        EXPECT_EQ(replaceCalls, 2);
        EXPECT_EQ(readFileBytes(deck), ORIGINAL);
        struct stat after {};
        ASSERT_EQ(::stat(deck.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // The first round's backup stays, so the second round gets the next index; the path is
        // taken from the result for that reason.
        EXPECT_EQ(readFileBytes(*result.backupPath), ORIGINAL);
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }
}

TEST_F(RepairCommandTest, ReplacementThatCannotBeUndonePointsToTheBackup) {
    repairs(1);
    RepairTools broken = tools();
    // Fails on each call, so the undo fails like the replacement. The message may then no longer
    // claim that the file is unmodified and must name the backup instead.
    broken.replace = [](const std::string&, const std::string&, const LockedDeck& locked, const StepHook&) {
        writeFileBytes(locked.getPath(), {'h', 'a', 'l', 'f'});
        return CopyResult{EIO, true};
    };
    const RepairResult result = RepairCommand(view, broken).run(deck);
    EXPECT_EQ(result.kind, Kind::ReplaceFailed);
    EXPECT_EQ(result.message, "Replacing your file failed. The server reported an input/output error (error 5), "
                              "and your file could not be restored. "
                              "Your original file is kept as " + firstBackup + ".");
    EXPECT_EQ(view.events.back(), "error:" + result.message);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
}

TEST_F(RepairCommandTest, TwoRepairsInARowAppendTheirLinesInTurn) {
    RepairCommand command(view, tools());
    // The same command is used twice; the new count reaches it through the shared fixer.
    repairs(2);
    command.run(deck);
    repairs(1);
    command.run(deck);
    // Five lines per run. The second run finds "(Backup)" taken and moves on to "(Backup 1)".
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
    noTemp.makeTempFile = [](const std::string&) -> std::unique_ptr<TempFile> {
        // Thrown before the driver is reached, so the fake's call count must stay at zero.
        throw TempFileCreationException(errnoDetail(ENOSPC));
    };
    const RepairResult result = RepairCommand(view, noTemp).run(deck);
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.message, "Temporary file creation failed. The disk is full (error 28)."
                              " Your file has not been modified.");
    // The failure comes before the busy state is switched on, so the list has neither "busy:on"
    // nor "busy:off".
    EXPECT_EQ(view.events, (Events{"status:Checking file:", "status:Q3.ppt", "status:" + result.message,
                                   "error:" + result.message}));
    EXPECT_EQ(fixer.calls, 0);
    expectUntouched();
}

TEST_F(RepairCommandTest, UnexpectedFailureInTheDriverCleansUp) {
    RepairTools throwing = tools();
    throwing.fix = [](const std::string&, const std::string& output) -> FixReport {
        // The output is written before the exception, so there is a filled temporary file that the
        // command has to remove on the way out.
        writeFileBytes(output, REPAIRED);
        throw std::runtime_error("boom");
    };
    const RepairResult result = RepairCommand(view, throwing).run(deck);
    EXPECT_EQ(result.message, "An unexpected error occurred. Your file has not been modified.");
    // Even after an exception the busy state ends before the error box opens.
    EXPECT_EQ(view.events.at(view.events.size() - 2), "busy:off");
    EXPECT_EQ(view.events.back(), "error:" + result.message);
    expectUntouched();
}

TEST_F(RepairCommandTest, CheckReportsWithoutChangingAnything) {
    repairs(4);
    RepairCommand command(view, tools());
    const RepairResult found = command.check(deck);
    // A check reports outcome 0 like a repair does, but with a kind that says the work is still to
    // be done.
    EXPECT_EQ(found.kind, Kind::NeedsRepair);
    EXPECT_EQ(found.outcome(), 0);
    EXPECT_EQ(found.message, "4 flattened embedded objects found");
    fixer.outcome = 2;
    fixer.message = NOT_PPT;
    // The same command now meets a driver error, because the fake was changed in between; a check
    // has to pass that on as a failure.
    EXPECT_EQ(command.check(deck).kind, Kind::Failed);
    EXPECT_EQ(backupCopies, 0);
    expectUntouched();
}

TEST_F(RepairCommandTest, SaveAsWritesOutcomesZeroAndOneOnly) {
    const std::string output = scratch.file("out/fixed.ppt");
    std::filesystem::create_directory(scratch.file("out"));
    RepairCommand command(view, tools());
    // Outcome 1 is saved as well: the user asked for an output file and gets one even if nothing
    // needed fixing.
    for (int outcome : {0, 1}) {
        fixer.outcome = outcome;
        // Clears the file of the round before, so the one found below must come from this round.
        // Removing a missing file is no error here.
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
    // A second name for the same file: comparing the paths as text would not notice that the
    // output is the input.
    const std::string hardLink = scratch.file("same.ppt");
    ASSERT_EQ(::link(deck.c_str(), hardLink.c_str()), 0);
    RepairCommand command(view, tools());
    for (const std::string& output : {deck, hardLink}) {
        const RepairResult result = command.saveAs(deck, output);
        EXPECT_EQ(result.kind, Kind::SaveFailed);
        EXPECT_EQ(result.message, "The output file is the file being repaired. Choose another output file.");
    }
    EXPECT_EQ(fixer.calls, 0);
    // The refusal comes before any status line and before the driver runs.
    EXPECT_TRUE(view.statusLines.empty());
    EXPECT_EQ(readFileBytes(deck), ORIGINAL);
}

// --- the replacement: steps, leftovers, changes, attributes, links ----------

const std::string CHANGED =
    "The file was changed by another program while it was being repaired. It has not been replaced; "
    "repair it again.";

bool isLeftoverOfQ3(const std::string& name) {
    // A leading dot, the deck's name, ".trimora-" and exactly 16 letters or digits. regex_match
    // tests the whole name, so longer names do not pass.
    static const std::regex pattern(R"(\.Q3\.ppt\.trimora-[A-Za-z0-9]{16})");
    return std::regex_match(name, pattern);
}

Names leftoversIn(const std::string& folder) {
    Names names = namesIn(folder);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isLeftoverOfQ3(n); }),
                names.end());
    return names;
}

// Every extended attribute of a file, by name.
std::map<std::string, std::string> attributesOf(const std::string& path) {
    std::map<std::string, std::string> attributes;
    // Called without a buffer, listxattr returns the size needed; the second call fills the buffer
    // and the string is cut to what was really read.
    std::string names(::listxattr(path.c_str(), nullptr, 0), '\0');
    names.resize(static_cast<size_t>(std::max<ssize_t>(0, ::listxattr(path.c_str(), names.data(), names.size()))));
    // The names follow each other, each ended by a zero byte, so the step is the length plus one:
    // 12 for "user.origin".
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        std::string value(static_cast<size_t>(std::max<ssize_t>(0, ::getxattr(path.c_str(), name, nullptr, 0))), '\0');
        value.resize(static_cast<size_t>(std::max<ssize_t>(0, ::getxattr(path.c_str(), name, value.data(), value.size()))));
        attributes[name] = value;
    }
    return attributes;
}

// An access control list in the kernel's attribute form: the owner may
// read and write, user 1234 and the group may read, others nothing.
std::string accessControlList() {
    struct Entry {
        uint16_t tag;
        uint16_t permissions;
        uint32_t id;
    };
    // Permission 4 is read and 6 is read with write. Entries that name no particular user have all
    // bits set in the id.
    const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, 1234}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    std::string value;
    // Appends the lowest byte first: put(1234, 4) gives D2 04 00 00. The whole value has 4 bytes
    // for the version and 8 for each of the five entries, 44 in all.
    auto put = [&value](uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((number >> (8 * i)) & 0xFF);
        }
    };
    put(2, 4);  // version
    for (const Entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return value;
}

TEST_F(RepairCommandTest, EveryStepLeavesTheOriginalOrTheRepairedFileWithItsBackup) {
    repairs(3);
    RepairTools watched = tools();
    Names steps;
    watched.onStep = [&](const char* step) {
        // Chunks are reported as often as the copy needs them, so they are left out of the list of
        // steps. The checks on the disk below still run for them.
        const bool chunk = std::string_view(step) == "chunk-copied";
        if (!chunk) {
            steps.emplace_back(step);
        }
        SCOPED_TRACE(step);
        const Bytes now = readFileBytes(deck);
        EXPECT_TRUE(now == ORIGINAL || now == REPAIRED);
        // The repaired content may appear under the deck's name only once the backup exists;
        // otherwise there would be a moment when the original is nowhere.
        if (now == REPAIRED) {
            EXPECT_TRUE(exists(firstBackup));
        }
        if (exists(firstBackup)) {
            EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);  // never there half-written
        }
        // Stopping the run at any step must leave nothing but the deck, its backup and a helper
        // that a later run recognizes and removes.
        for (const std::string& name : namesIn(scratch.path())) {
            EXPECT_TRUE(name == "Q3.ppt" || name == "Q3 (Backup).ppt" || isLeftoverOfQ3(name)) << name;
        }
        // The one moment a name of ours exists besides deck and backup.
        const Names leftovers = leftoversIn(scratch.path());
        if (!chunk && steps.back() == "replacement-named") {
            ASSERT_EQ(leftovers.size(), 1u);
            // The helper gets its name only when its content is complete.
            EXPECT_EQ(readFileBytes(scratch.file(leftovers[0])), REPAIRED);
        } else {
            EXPECT_TRUE(leftovers.empty());
        }
    };
    EXPECT_EQ(RepairCommand(view, watched).run(deck).kind, Kind::Repaired);
    // The order is the guarantee: both locks first, then the backup, and only after "backed-up"
    // the new content and the rename.
    EXPECT_EQ(steps, (Names{"deck-locked", "replacement-locked", "backup-written", "backed-up", "replacement-written",
                            "replacement-named", "replaced"}));
    EXPECT_EQ(namesIn(scratch.path()), (Names{"Q3 (Backup).ppt", "Q3.ppt"}));
}

TEST_F(RepairCommandTest, ARunSweepsWhatAKilledRunLeftAndNothingElse) {
    repairs(1);
    const std::string leftover = scratch.file(".Q3.ppt.trimora-a1B2c3d4e5f6g7h8");
    writeFileBytes(leftover, REPAIRED);
    // Look-alikes that are not ours to remove.
    const Names lookAlikes = {".Q3.ppt.trimora-a1B2c3d4e5f6g7h", ".Q3.ppt.trimora-a1B2c3d4e5f6g7h8i", ".Q4.ppt.trimora-a1B2c3d4e5f6g7h8",
                              "Q3.ppt.trimora-a1B2c3d4e5f6g7h8", ".Q3.ppt.trimora-a1B2c3d4e5f6g7_8"};
    // Each name misses the pattern in one point: 15 characters, 17 characters, another deck, no
    // leading dot, and an underscore among the 16.
    for (const std::string& name : lookAlikes) {
        writeFileBytes(scratch.file(name), {'k'});
    }
    // The name fits the pattern, but the entry is a link, and the folder below is no regular file
    // either. Both must stay, so the name alone does not decide.
    const std::string link = scratch.file(".Q3.ppt.trimora-link000000000000");
    ASSERT_EQ(::symlink(deck.c_str(), link.c_str()), 0);
    const std::string folder = scratch.file(".Q3.ppt.trimora-fold000000000000");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // A live run's file, held by its in-use mark, is never swept.
    const std::string live = scratch.file(".Q3.ppt.trimora-live000000000000");
    writeFileBytes(live, {'l'});
    // The holder stays open to the end of the test, so the mark is in force during the whole run.
    const FileDescriptor holder(::open(live.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(markInUse(holder.get()));
    std::string foreign;
    // Giving a file to another user needs root, so this part runs only then. The name fits, but
    // the owner differs, and the file has to stay.
    if (::geteuid() == 0) {
        foreign = scratch.file(".Q3.ppt.trimora-other00000000000");
        writeFileBytes(foreign, {'k'});
        ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    }

    EXPECT_EQ(run(deck).kind, Kind::Repaired);
    EXPECT_FALSE(exists(leftover));
    for (const std::string& name : lookAlikes) {
        EXPECT_TRUE(exists(scratch.file(name))) << name;
    }
    EXPECT_TRUE(exists(link));
    EXPECT_TRUE(exists(folder));
    EXPECT_TRUE(exists(live));
    if (!foreign.empty()) {
        EXPECT_TRUE(exists(foreign));
    }
    EXPECT_EQ(readFileBytes(deck), REPAIRED);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
}

TEST_F(RepairCommandTest, AFileChangedWhileItWasRepairedIsNotReplaced) {
    const Bytes edited = {'e', 'd', 'i', 't', 'e', 'd'};
    Bytes sameSize = ORIGINAL;
    // Changes one letter and keeps the 11 bytes, so the size cannot give the change away.
    sameSize[0] = 'O';
    struct ChangeCase {
        const char* name;
        std::function<void(const std::string&)> change;
        std::optional<Bytes> left;  // what the other program left under the name
    };
    const ChangeCase cases[] = {
        {"rewritten in place", [&](const std::string& path) { writeFileBytes(path, edited); }, edited},
        {"same size, newer time",
         [&](const std::string& path) {
             writeFileBytes(path, sameSize);
             // Sets the time explicitly, so the case does not depend on whether two writes in
             // quick succession get different time stamps.
             const struct timespec times[2] = {{1300000000, 0}, {1300000000, 0}};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         sameSize},
        {"saved by rename",
         [&](const std::string& path) {
             // After the rename the path names a different file, while the one the run has open
             // still holds the original bytes.
             writeFileBytes(path + ".new", edited);
             ::rename((path + ".new").c_str(), path.c_str());
         },
         edited},
        {"deleted", [](const std::string& path) { ::unlink(path.c_str()); }, std::nullopt},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir caseScratch;
        const std::string path = caseScratch.file("Q3.ppt");
        writeFileBytes(path, ORIGINAL);
        // The change is made inside the driver call, after the deck was locked and before the
        // backup. The command must notice it there and make no backup, which the listings below
        // confirm.
        RepairTools changing = RepairTools::withFixer([&](const std::string& input, const std::string& output) {
            writeFileBytes(output, REPAIRED);
            c.change(input);
            return FixReport{0, 3, SUCCESS_3};
        });
        RecordingView caseView;
        const RepairResult result = RepairCommand(caseView, changing).run(path);

        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_EQ(result.message, CHANGED);
        EXPECT_EQ(caseView.events, (Events{"status:Checking file:", "status:Q3.ppt", "busy:on", "status:" + CHANGED,
                                           "busy:off", "error:" + CHANGED}));
        if (c.left) {
            EXPECT_EQ(readFileBytes(path), *c.left);
            EXPECT_EQ(namesIn(caseScratch.path()), (Names{"Q3.ppt"}));
        } else {
            // A deck deleted by its user must not come back, neither under its own name nor as a
            // backup.
            EXPECT_TRUE(namesIn(caseScratch.path()).empty());
        }
        EXPECT_TRUE(caseScratch.temporaryFiles().empty());
    }
}

TEST_F(RepairCommandTest, AFileSavedOverDuringTheBackupIsNotReplaced) {
    repairs(1);
    const Bytes edited = {'e', 'd', 'i', 't', 'e', 'd'};
    RepairTools racing = tools();
    // The deck is swapped after the real backup is done. The check before the backup has passed by
    // then, so a later one has to find the change.
    racing.backUp = [&, real = racing.backUp](const LockedDeck& locked, const std::string& to, const StepHook& step) {
        const CopyResult result = real(locked, to, step);
        // A program that ignores locks saves its own version meanwhile.
        writeFileBytes(deck + ".new", edited);
        ::rename((deck + ".new").c_str(), deck.c_str());
        return result;
    };
    const RepairResult result = RepairCommand(view, racing).run(deck);
    // Unlike a change found before the backup, this counts as a failed replacement, and the
    // finished backup is kept.
    EXPECT_EQ(result.kind, Kind::ReplaceFailed);
    EXPECT_EQ(result.message, CHANGED);
    EXPECT_EQ(readFileBytes(deck), edited);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
    EXPECT_EQ(namesIn(scratch.path()), (Names{"Q3 (Backup).ppt", "Q3.ppt"}));
}

TEST_F(RepairCommandTest, ACopyThatThrowsReportsTheErrorNumberItCarries) {
    struct ThrowCase {
        const char* name;
        std::function<void()> toss;
        std::string message;
    };
    // Exceptions that carry an error number, directly, inside a storage code or beside a path,
    // must read like a returned copy error. bad_alloc is shown as error 12. The two cases without
    // such a number get a message that does not start with "Backup failed.".
    const ThrowCase cases[] = {
        {"errno", [] { throw IOException(errnoDetail(ENOSPC)); },
         "Backup failed. The disk is full (error 28). Your file has not been modified."},
        {"system code", [] { throw OLEStorageException(hresultDetail(hresult::fromErrno(EDQUOT), "writing")); },
         "Backup failed. Your disk quota is used up (error 122). Your file has not been modified."},
        {"errno beside a path",
         [] { throw FileNotFoundException(dualDetail(stringDetail("Q3.ppt"), errnoDetail(ENOENT))); },
         "Backup failed. No such file or directory (error 2). Your file has not been modified."},
        {"system error", [] { throw std::system_error(EROFS, std::generic_category()); },
         "Backup failed. The file system is read-only (error 30). Your file has not been modified."},
        {"out of memory", [] { throw std::bad_alloc(); },
         "Backup failed. Cannot allocate memory (error 12). Your file has not been modified."},
        {"storage code without a number",
         [] { throw OLEStorageException(hresultDetail(hresult::STG_E_DOCFILECORRUPT, "")); },
         "OLE storage exception [HRESULT(80030109)]. Your file has not been modified."},
        {"anything else", [] { throw std::runtime_error("boom"); },
         "An unexpected error occurred. Your file has not been modified."},
    };
    repairs(1);
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        RepairTools throwing = tools();
        throwing.backUp = [&](const LockedDeck&, const std::string&, const StepHook&) -> CopyResult {
            c.toss();
            // Not reached, since each toss throws; it only completes the declared return type.
            return {};
        };
        EXPECT_EQ(RepairCommand(view, throwing).run(deck).message, c.message);
        // Each failure must leave the deck untouched, which also lets the next case start from the
        // same file.
        expectUntouched();
        EXPECT_TRUE(leftoversIn(scratch.path()).empty());
    }
}

TEST_F(RepairCommandTest, ReplacementAndBackupKeepModeOwnerAndExtendedAttributes) {
    repairs(1);
    // A mode that new files do not normally get, so a match afterwards means that it was copied.
    ASSERT_EQ(::chmod(deck.c_str(), 0654), 0);
    const std::string note = "quarterly figures";
    ASSERT_EQ(::setxattr(deck.c_str(), "user.origin", note.data(), note.size(), 0), 0) << std::strerror(errno);
    const std::string acl = accessControlList();
    // Some file systems refuse access control lists. The test then goes on without one and
    // remembers that for the check below.
    const bool withAcl = ::setxattr(deck.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chown(deck.c_str(), 4321, 8765), 0);
    }
    struct stat before {};
    // Read after all attributes are set, because setting an access control list also changes the
    // permission bits.
    ASSERT_EQ(::stat(deck.c_str(), &before), 0);
    const auto attributes = attributesOf(deck);
    ASSERT_EQ(attributes.at("user.origin"), note);
    EXPECT_EQ(attributes.count("system.posix_acl_access"), withAcl ? 1u : 0u);

    ASSERT_EQ(run(deck).kind, Kind::Repaired);

    EXPECT_EQ(readFileBytes(deck), REPAIRED);
    // The backup and the replaced deck are both new files, so each needs its metadata carried over
    // from the original.
    for (const std::string& path : {deck, firstBackup}) {
        SCOPED_TRACE(path);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (asRoot) {
            EXPECT_EQ(after.st_uid, 4321u);
            EXPECT_EQ(after.st_gid, 8765u);
        }
        EXPECT_EQ(attributesOf(path), attributes);
    }
    EXPECT_EQ(namesIn(scratch.path()), (Names{"Q3 (Backup).ppt", "Q3.ppt"}));
}

TEST_F(RepairCommandTest, AFileWithSeveralLinksIsOverwrittenInPlaceAfterItsBackup) {
    repairs(2);
    const std::string other = scratch.file("linked.ppt");
    // Renaming a new file over the deck would leave this second name with the old content, so a
    // file with several links has to be rewritten in place.
    ASSERT_EQ(::link(deck.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(deck.c_str(), &before), 0);
    RepairTools watched = tools();
    Names steps;
    watched.onStep = [&](const char* step) {
        if (std::string_view(step) == "chunk-copied") {
            return;
        }
        steps.emplace_back(step);
        if (steps.back() == "backed-up") {
            EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);  // complete before the first byte is overwritten
            EXPECT_EQ(readFileBytes(deck), ORIGINAL);
        }
    };
    ASSERT_EQ(RepairCommand(view, watched).run(deck).kind, Kind::Repaired);

    // The first five steps finish the backup and the journal before "header-invalidated" and
    // "body-written" touch the deck itself. There is no "replacement-named" here, since nothing is
    // renamed.
    EXPECT_EQ(steps, (Names{"deck-locked", "replacement-locked", "backup-written", "backed-up", "journal-written",
                            "header-invalidated", "body-written", "overwritten", "replaced"}));
    EXPECT_EQ(readFileBytes(deck), REPAIRED);
    EXPECT_EQ(readFileBytes(other), REPAIRED);
    EXPECT_EQ(readFileBytes(firstBackup), ORIGINAL);
    struct stat after {};
    ASSERT_EQ(::stat(deck.c_str(), &after), 0);
    // The same inode and still two links: both names go on sharing one file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(namesIn(scratch.path()), (Names{"Q3 (Backup).ppt", "Q3.ppt", "linked.ppt"}));
}

TEST_F(RepairCommandTest, ALinkedFileIsReplacedWhereTheLinkPoints) {
    repairs(1);
    const std::string store = scratch.file("store");
    ASSERT_TRUE(std::filesystem::create_directory(store));
    const std::string target = store + "/real.ppt";
    ASSERT_EQ(::rename(deck.c_str(), target.c_str()), 0);
    // The link is relative and resolved from the folder it lies in, so its text must come out of
    // the repair unchanged.
    ASSERT_EQ(::symlink("store/real.ppt", deck.c_str()), 0);

    const RepairResult result = run(deck);
    ASSERT_EQ(result.kind, Kind::Repaired);

    struct stat link {};
    // lstat looks at the link itself; a rename over this name would have turned it into a regular
    // file.
    ASSERT_EQ(::lstat(deck.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(deck), "store/real.ppt");
    EXPECT_EQ(readFileBytes(target), REPAIRED);
    // The backup lies beside the file where it lives, and is named in full
    // since it is not beside the name given.
    const std::string backup = std::filesystem::canonical(store).string() + "/real (Backup).ppt";
    EXPECT_EQ(readFileBytes(backup), ORIGINAL);
    EXPECT_EQ(result.backupPath, backup);
    EXPECT_NE(std::find(view.events.begin(), view.events.end(), "status:" + backup), view.events.end());
    // Nothing is added beside the link; the backup appears in the store folder only.
    EXPECT_EQ(namesIn(scratch.path()), (Names{"Q3.ppt", "store"}));
    EXPECT_EQ(namesIn(store), (Names{"real (Backup).ppt", "real.ppt"}));
}

}  // namespace
}  // namespace trimora
