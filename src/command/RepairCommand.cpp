#include "command/RepairCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "errors/ErrorWords.h"
#include "errors/Exception.h"
#include "errors/HResult.h"
#include "command/BackupName.h"
#include "command/InterruptedRepair.h"
#include "command/JournalPlace.h"
#include "files/PathText.h"
#include "files/ReplaceCheck.h"

namespace trimora {

namespace {

const char* const SELECT_FILE = N_("Please select a file to repair.");
const char* const NOT_ACCESSIBLE = N_("The selected file does not exist or cannot be accessed.");
const char* const CHECKING_FILE = N_("Checking file:");
const char* const BACKING_UP = N_("Backing up your file as:");
const char* const NO_BACKUP_NAME =
    N_("Could not generate a suitable backup file name. Your file has not been modified.");
const char* const OUTPUT_IS_INPUT = N_("The output file is the file being repaired. Choose another output file.");
const char* const SAVING_AS = N_("Saving the repaired file as:");
const char* const UNEXPECTED = N_("An unexpected error occurred.");
const char* const NOT_MODIFIED = N_(" Your file has not been modified.");
const char* const STOPPED = N_("The repair was stopped before it finished. Your file has not been modified.");
const char* const CHANGED = N_(
    "The file was changed by another program while it was being repaired. It has not been replaced; "
    "repair it again.");

std::string cannotReplaceText(int error) {
    switch (error) {
        case EROFS:
            return _("Your file cannot be replaced: it is on a read-only file system. Your file has not been modified.");
        case EPERM:
            return _("Your file cannot be replaced: it is marked immutable or append-only. "
                     "Your file has not been modified.");
        case EACCES:
            return _("Your file cannot be replaced: you may not write to it or to its folder. "
                     "Your file has not been modified.");
        default:
            // TRANSLATORS: %s is a sentence that says why, such as "The disk is full (error 28)".
            return printed(_("Your file cannot be replaced. %s. Your file has not been modified."),
                           {errorInWords(error)});
    }
}

// The backup was made; writing the repaired file failed, and the file is
// as it was.
std::string replaceFailedText(int error) {
    // TRANSLATORS: %s says why, a sentence without its full stop.
    return printed(_("Replacing your file failed. %s. Your file has not been modified."), {errorInWords(error)});
}

std::string backupFailedText(int error) {
    return printed(_("Backup failed. %s. Your file has not been modified."), {errorInWords(error)});
}

// The replacement failed half-way and putting the original bytes back failed
// too: the only intact copy is the backup, and the user must be told so.
std::string restoreFailedText(int error, const std::string& backup) {
    // TRANSLATORS: %1$s says why (a sentence without its full stop), %2$s is the backup's path.
    return printed(_("Replacing your file failed. %1$s, and your file could not be restored. "
                     "Your original file is kept as %2$s."),
                   {errorInWords(error), backup});
}

std::string saveFailedText(int error) {
    return printed(_("Saving the repaired file failed. %s. Your file has not been modified."), {errorInWords(error)});
}

std::string foundText(int count) {
    // TRANSLATORS: what a check found; English keeps "objects" for every count.
    return printed(translatePlural("%s flattened embedded objects found", "%s flattened embedded objects found",
                                   static_cast<unsigned long>(count)),
                   {std::to_string(count)});
}

// A copier that throws failed with the error number its exception carries,
// and may have touched its target. An exception without a number goes on
// to be reported in its own words.
template <class Copy>
CopyResult runCopier(Copy copy) {
    try {
        return copy();
    } catch (const Exception& e) {
        if (const int error = errnoOf(e.getDetail())) {
            return {error, true};
        }
        throw;
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
            return {e.code().value(), true};
        }
        throw;
    } catch (const std::bad_alloc&) {
        return {ENOMEM, true};
    }
}

// The file stays open under a shared lock from before the driver reads it
// to the end of the command. A file someone else holds under a lock that
// excludes readers is refused in the driver's words; one that cannot be
// opened is left to the driver to report.
std::optional<FixReport> lockDeck(const std::string& path, std::optional<LockedDeck>& deck, const StepHook& step) {
    deck.emplace(path);
    if (deck->getState() == LockedDeck::State::Busy) {
        return FixReport{FIX_FAILED, 0, translate(ANOTHER_REPAIR)};
    }
    reachStep(step, "deck-locked");
    return std::nullopt;
}

// The driver reported a written output: it must exist.
const TempFile& requireOutput(const TempFile* temp) {
    if (!temp) {
        throw std::logic_error("the driver reported an output it did not make");
    }
    return *temp;
}

// The backup's path as the user should see it: where the backup lies beside
// the name given, that name's folder as given; elsewhere (the name given is
// a link to a file in another folder) the backup's full path.
bool isBesideGiven(const std::string& given, const std::string& backup) {
    return resolveLinks(folderPart(given)) == resolveLinks(folderPart(backup));
}

std::string shownBackupPath(const std::string& given, const std::string& backup) {
    const std::string givenFolder = folderPart(given);
    if (!isBesideGiven(given, backup)) {
        return absolutePath(backup);
    }
    const std::string name = fileNamePart(backup);
    return given.find('/') == std::string::npos ? name : (givenFolder == "/" ? "/" : givenFolder + "/") + name;
}

// Where the original bytes were put back, their modification time too.
// The deck put back by a rename is another inode than the one locked: the
// time goes on whatever the resolved path names now.
void putBackModificationTime(const LockedDeck& deck, const struct timespec& modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    ::utimensat(AT_FDCWD, deck.getResolvedPath().c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool isSameFile(const struct stat& input, const std::string& otherPath) {
    struct stat other {};
    return ::stat(otherPath.c_str(), &other) == 0 && other.st_dev == input.st_dev && other.st_ino == input.st_ino;
}

}  // namespace

// Shows the wait cursor for its lifetime.
class BusyCursor {
public:
    explicit BusyCursor(RepairView& view) : view(view) { view.setBusy(true); }
    ~BusyCursor() { view.setBusy(false); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    RepairView& view;
};

// What one run holds until it ends, released in reverse order on every path
// out: the cursor is restored first, then the temporary file deleted, then
// the user's file unlocked; all of it before a message box waits for the user.
struct RepairCommand::Held {
    std::optional<LockedDeck> deck;
    std::unique_ptr<TempFile> temp;
    std::optional<BusyCursor> busy;
};

int RepairResult::outcome() const {
    switch (kind) {
        case Kind::Repaired:
        case Kind::NeedsRepair:
            return 0;
        case Kind::NothingToFix:
            return 1;
        case Kind::Saved:
            return driverOutcome;
        default:
            return 2;
    }
}

RepairCommand::RepairCommand(RepairView& view, RepairTools tools) : view(view), tools(std::move(tools)) {}

RepairResult RepairCommand::run(const std::string& pathText) { return execute(pathText, Mode::Replace, {}); }

RepairResult RepairCommand::check(const std::string& pathText) { return execute(pathText, Mode::Check, {}); }

RepairResult RepairCommand::saveAs(const std::string& pathText, const std::string& outputPath) {
    return execute(pathText, Mode::SaveAs, outputPath);
}

RepairResult RepairCommand::execute(const std::string& pathText, Mode mode, const std::string& outputPath) {
    RepairResult result;
    // Exactly as given: a blank or a carriage return at either end can be
    // part of a file's name.
    result.path = pathText;
    if (result.path.empty()) {
        result.kind = RepairResult::Kind::EmptyPath;
        result.message = _(SELECT_FILE);
        view.showErrorBox(result.message);
        view.focusPathBox();
        return result;
    }
    struct stat info {};
    if (::stat(result.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.kind = RepairResult::Kind::NotAccessible;
        result.message = _(NOT_ACCESSIBLE);
        view.showErrorBox(result.message);
        return result;
    }
    if (mode == Mode::SaveAs && isSameFile(info, outputPath)) {
        result.kind = RepairResult::Kind::SaveFailed;
        result.message = _(OUTPUT_IS_INPUT);
        view.showErrorBox(result.message);
        return result;
    }

    view.appendStatus(_(CHECKING_FILE));
    view.appendStatus(fileNamePart(result.path));
    if (const std::optional<std::string> refused =
            settleInterruptedRepair(result.path, mode == Mode::Replace, outputPath, view, tools.onStep)) {
        fail(result, RepairResult::Kind::Failed, *refused);
        showPendingBox();
        return result;
    }

    {
        Held held;
        try {
            const FixReport report = runDriver(result.path, mode, outputPath, held);
            result.driverOutcome = report.outcome;
            result.fixedCount = report.fixedCount;
            result.shapes = report.shapes;
            act(held, report, mode, outputPath, result);
        } catch (const Exception& e) {
            // Only a copy that already happened can have changed anything, and
            // then the backup exists and is reported.
            fail(result, RepairResult::Kind::Failed,
                 messageInWords(e) + "." + (result.backupPath ? std::string() : std::string(_(NOT_MODIFIED))));
        } catch (const std::exception&) {
            fail(result, RepairResult::Kind::Failed,
                 std::string(_(UNEXPECTED)) + (result.backupPath ? std::string() : std::string(_(NOT_MODIFIED))));
        }
    }
    showPendingBox();
    return result;
}

FixReport RepairCommand::runDriver(const std::string& path, Mode mode, const std::string& outputPath,
                                  Held& held) {
    auto makeTemp = [&] {
        const std::string& destination =
            mode == Mode::SaveAs ? outputPath : held.deck ? held.deck->getResolvedPath() : path;
        held.temp = tools.makeTempFile(destination);
        if (!held.temp) {
            throw TempFileCreationException();
        }
        return held.temp->getPath();
    };
    if (!tools.fixRequest) {
        makeTemp();
        held.busy.emplace(view);
        if (std::optional<FixReport> refused = lockDeck(path, held.deck, tools.onStep)) {
            return *refused;
        }
        return tools.fix(path, held.temp->getPath());
    }
    held.busy.emplace(view);
    if (std::optional<FixReport> refused = lockDeck(path, held.deck, tools.onStep)) {
        return *refused;
    }
    // A temporary file that cannot be made fails the command as before, not
    // as a damaged presentation.
    std::exception_ptr creationFailure;
    FixRequest request;
    request.input = path;
    // Read through the locked descriptor: the file read is the file locked.
    if (held.deck && held.deck->getState() == LockedDeck::State::Locked) {
        request.inputDescriptor = held.deck->getDescriptor();
    }
    request.makeOutput = [&] {
        try {
            return makeTemp();
        } catch (...) {
            creationFailure = std::current_exception();
            throw;
        }
    };
    request.write = mode == Mode::Check     ? FixRequest::Write::Never
                    : mode == Mode::Replace ? FixRequest::Write::WhenRepaired
                                            : FixRequest::Write::Always;
    request.onProgress = [this](uint64_t done, uint64_t total) { view.showProgress(done, total); };
    request.stop = stop;
    request.maxInflate = maxInflate;
    if (tools.alterRequest) {
        tools.alterRequest(request);
    }
    FixReport report = tools.fixRequest(request);
    if (creationFailure) {
        std::rethrow_exception(creationFailure);
    }
    return report;
}

void RepairCommand::act(Held& held, const FixReport& report, Mode mode, const std::string& outputPath,
                        RepairResult& result) {
    switch (report.outcome) {
        case 0:
            if (mode != Mode::Check && !verifyOutput(requireOutput(held.temp.get()), report, result)) {
                return;
            }
            if (mode == Mode::Replace) {
                replaceFile(requireOutput(held.temp.get()), held.deck, report, result);
            } else if (mode == Mode::Check) {
                inform(result, RepairResult::Kind::NeedsRepair, foundText(report.fixedCount));
            } else {
                writeOutput(requireOutput(held.temp.get()), report, outputPath, result);
            }
            return;
        case 1:
            if (mode == Mode::SaveAs) {
                if (!verifyOutput(requireOutput(held.temp.get()), report, result)) {
                    return;
                }
                writeOutput(requireOutput(held.temp.get()), report, outputPath, result);
            } else {
                inform(result, RepairResult::Kind::NothingToFix, report.message);
            }
            return;
        case 2:
            if (held.deck && held.deck->getState() == LockedDeck::State::Locked) {
                if (const std::optional<std::string> interrupted =
                        interruptedRepairText(held.deck->getDescriptor(), result.path)) {
                    fail(result, RepairResult::Kind::Failed, *interrupted);
                    return;
                }
            }
            fail(result, RepairResult::Kind::Failed, report.message);
            return;
        default:
            // The driver has no other outcome; nothing is shown for one.
            result.kind = RepairResult::Kind::Failed;
            return;
    }
}

void RepairCommand::replaceFile(const TempFile& temp, std::optional<LockedDeck>& deck, const FixReport& report,
                                RepairResult& result) {
    if (deck && deck->getState() == LockedDeck::State::Locked && tools.learnFileSystem) {
        const FileSystem fileSystem = tools.learnFileSystem(folderPart(deck->getResolvedPath()));
        if (fileSystem.row().way != ReplaceWay::LockedRename) {
            replaceOnShare(temp, deck, fileSystem, report, result);
            return;
        }
    }
    switch (deck ? deck->lockForReplacement() : LockedDeck::State::Changed) {
        case LockedDeck::State::Locked:
            break;
        case LockedDeck::State::Busy:
            fail(result, RepairResult::Kind::Failed, std::string(translate(ANOTHER_REPAIR)) + "." + _(NOT_MODIFIED));
            return;
        case LockedDeck::State::Changed:
            fail(result, RepairResult::Kind::Failed, _(CHANGED));
            return;
        case LockedDeck::State::Failed:
            throw IOException(dualDetail(errnoDetail(deck->getError()), stringDetail(result.path)));
    }
    if (const int obstacle = whyCannotReplace(*deck)) {
        fail(result, RepairResult::Kind::CannotReplace, cannotReplaceText(obstacle));
        return;
    }
    reachStep(tools.onStep, "replacement-locked");
    // A deck with several names can only be overwritten in place: where its
    // journal cannot be kept, nothing is written, not even the backup.
    if (deck->getOpenedStatus().st_nlink > 1) {
        if (const std::optional<std::string> refused = whyNoJournalPlace()) {
            fail(result, RepairResult::Kind::CannotReplace, *refused);
            return;
        }
    }
    // Beside the file where it lives, never beside a link to it.
    const std::string backup = makeBackupName(deck->getResolvedPath());
    if (backup.empty()) {
        fail(result, RepairResult::Kind::NoBackupName, _(NO_BACKUP_NAME));
        return;
    }
    const std::string shown = shownBackupPath(result.path, backup);
    view.appendStatus(_(BACKING_UP));
    view.appendStatus(isBesideGiven(result.path, backup) ? fileNamePart(backup) : shown);
    const CopyResult backedUp = runCopier([&] { return tools.backUp(*deck, backup, tools.onStep); });
    if (!backedUp.ok()) {
        fail(result, RepairResult::Kind::BackupFailed, backupFailedText(backedUp.error));
        return;
    }
    result.backupPath = shown;
    reachStep(tools.onStep, "backed-up");
    const struct timespec modified = deck->getOpenedStatus().st_mtim;
    const CopyResult replaced = runCopier([&] { return tools.replace(temp.getPath(), backup, *deck, tools.onStep); });
    if (!replaced.ok()) {
        if ((replaced.error == ESTALE && !replaced.targetChanged) || !deck->isStillNamed()) {
            fail(result, RepairResult::Kind::ReplaceFailed, _(CHANGED));
            return;
        }
        if (replaced.noStateFolder && !replaced.targetChanged) {
            fail(result, RepairResult::Kind::CannotReplace,
                 whyNoJournalPlace().value_or(replaceFailedText(replaced.error)));
            return;
        }
        // A replacement that stopped half-way is undone from the backup, so
        // the message that the file was not modified stays true.
        if (replaced.targetChanged) {
            deck->acceptOwnChanges();
            if (!runCopier([&] { return tools.replace(backup, backup, *deck, StepHook()); }).ok()) {
                fail(result, RepairResult::Kind::ReplaceFailed, restoreFailedText(replaced.error, backup));
                return;
            }
            putBackModificationTime(*deck, modified);
        }
        fail(result, RepairResult::Kind::ReplaceFailed, replaceFailedText(replaced.error));
        return;
    }
    reachStep(tools.onStep, "replaced");
    inform(result, RepairResult::Kind::Repaired, report.message);
}

void RepairCommand::writeOutput(const TempFile& temp, const FixReport& report, const std::string& outputPath,
                                RepairResult& result) {
    view.appendStatus(_(SAVING_AS));
    view.appendStatus(outputPath);
    // A new output is no wider than the deck it was made from.
    struct stat input {};
    const mode_t widest = ::stat(result.path.c_str(), &input) == 0 ? (input.st_mode & 0666) : 0600;
    const CopyResult saved = runCopier([&] { return tools.saveAs(temp.getPath(), outputPath, widest); });
    if (!saved.ok()) {
        fail(result, RepairResult::Kind::SaveFailed, saveFailedText(saved.error));
        return;
    }
    inform(result, RepairResult::Kind::Saved, report.message);
}

// Before the output is backed up, named or put in place: a failed check
// leaves nothing behind but the temporary file, which goes with the command.
bool RepairCommand::verifyOutput(const TempFile& temp, const FixReport& report, RepairResult& result) {
    if (!verify || !tools.verify) {
        return true;
    }
    if (tools.alterOutput) {
        tools.alterOutput(temp.getPath());
    }
    const proof::ProofResult proof = tools.verify(result.path, temp.getPath(), stop, maxInflate);
    if (stop && stop->load()) {
        fail(result, RepairResult::Kind::Failed, _(STOPPED));
        return false;
    }
    std::string problem = proof.message;
    if (proof.verdict == proof::ProofResult::Verdict::Proven) {
        // The comparison must find the very shapes the repair reports.
        auto sorted = [](std::vector<RepairedShape> shapes) {
            std::sort(shapes.begin(), shapes.end(), [](const RepairedShape& a, const RepairedShape& b) {
                return std::tie(a.embedding, a.slide, a.shapeId) < std::tie(b.embedding, b.slide, b.shapeId);
            });
            return shapes;
        };
        if (sorted(proof.shapes) == sorted(report.shapes)) {
            result.verified = true;
            result.proofSummary = proof.summary();
            return true;
        }
        problem = printed(_("the repair reports %1$s shapes, the comparison finds %2$s"),
                          {std::to_string(report.shapes.size()), std::to_string(proof.shapes.size())});
    }
    result.verified = false;
    fail(result, RepairResult::Kind::VerifyFailed,
         // TRANSLATORS: %s is the first difference the check found.
         printed(_("The repaired file failed its check (%s)."), {problem}) + _(NOT_MODIFIED));
    return false;
}

// The box waits for the user; it is shown once the run has let go of the
// file, its lock and its temporary file (see showPendingBox).
void RepairCommand::fail(RepairResult& result, RepairResult::Kind kind, const std::string& message) {
    result.kind = kind;
    result.message = message;
    view.appendStatus(message);
    pendingBox = PendingBox{true, message};
}

void RepairCommand::inform(RepairResult& result, RepairResult::Kind kind, const std::string& message) {
    result.kind = kind;
    result.message = message;
    view.appendStatus(message);
    if (result.verified.value_or(false)) {
        view.appendStatus(result.proofSummary);
    }
    pendingBox = PendingBox{false, message};
}

void RepairCommand::showPendingBox() {
    if (const std::optional<PendingBox> box = std::exchange(pendingBox, std::nullopt)) {
        if (box->error) {
            view.showErrorBox(box->message);
        } else {
            view.showInformationBox(box->message);
        }
    }
}

}  // namespace trimora
