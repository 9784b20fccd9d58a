/*
 * Takes one file from a typed path to a final message. execute checks the path, lets the driver
 * write any repaired copy to a temporary file, and act then chooses by driver outcome and mode
 * whether to replace the file, save a copy or just report. One RepairResult is filled in along the
 * way and also steers the error texts: once it holds a backup path, the texts for caught
 * exceptions stop saying that the file is unmodified. replaceFile is the step here that writes to
 * the user's file, and it does so after a backup has succeeded.
 */
#include "repair/command/RepairCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "errors/Exception.h"
#include "repair/command/BackupName.h"
#include "repair/command/PathText.h"

namespace trimora {

namespace {

const char* const SELECT_FILE = "Please select a file to repair.";
const char* const NOT_ACCESSIBLE = "The selected file does not exist or cannot be accessed.";
const char* const CHECKING_FILE = "Checking file:";
const char* const BACKING_UP = "Backing up your file as:";
const char* const NO_BACKUP_NAME =
    "Could not generate a suitable backup file name. Your file has not been modified.";
const char* const OUTPUT_IS_INPUT = "The output file is the file being repaired. Choose another output file.";
const char* const SAVING_AS = "Saving the repaired file as:";
const char* const UNEXPECTED = "An unexpected error occurred.";
// Starts with a space because it is appended to a sentence that already ends in a full stop.
const char* const NOT_MODIFIED = " Your file has not been modified.";

std::string backupFailedText(int error) {
    return "Backup failed with error code " + std::to_string(error) + ". Your file has not been modified.";
}

// The replacement failed half-way and putting the original bytes back failed
// too: the only intact copy is the backup, and the user must be told so.
std::string restoreFailedText(int error, const std::string& backup) {
    return "Replacing your file failed with error code " + std::to_string(error) +
           ", and your file could not be restored. Your original file is kept as " + backup + ".";
}

std::string saveFailedText(int error) {
    return "Saving the repaired file failed with error code " + std::to_string(error) +
           ". Your file has not been modified.";
}

std::string foundText(int count) { return std::to_string(count) + " flattened embedded objects found"; }

// A copier that throws is a failed copy that may have touched its target.
CopyResult runCopier(const RepairTools::Copier& copier, const std::string& from, const std::string& to) {
    try {
        return copier(from, to);
    } catch (...) {
        // The exception itself is dropped and ENOMEM is reported in its place. The true makes
        // replaceFile put the backup back instead of assuming the target is intact.
        return {ENOMEM, true};
    }
}


// The driver reported a written output: it must exist.
const TempFile& requireOutput(const TempFile* temp) {
    if (!temp) {
        // execute catches this as a std::exception and shows the general text, so act does not go
        // on to copy from a null temporary file.
        throw std::logic_error("the driver reported an output it did not make");
    }
    return *temp;
}

// Compares device and inode rather than text, so another spelling of the path, a symbolic link or
// a hard link to the input is recognised too. An output that does not exist yet makes stat fail
// and counts as a different file.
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
    // A copy would switch the cursor off when destroyed, while the first object still needs it on.
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    RepairView& view;
};

// Folds the kinds back into the driver's 0, 1 and 2. Saved passes the driver's own number on: a
// file with nothing to fix that was saved under a new name gives 1, a repaired one gives 0. Kinds
// without a case of their own count as 2.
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

// The empty output path is not read in this mode; only SaveAs uses it.
RepairResult RepairCommand::run(const std::string& pathText) { return execute(pathText, Mode::Replace, {}); }

RepairResult RepairCommand::check(const std::string& pathText) { return execute(pathText, Mode::Check, {}); }

RepairResult RepairCommand::saveAs(const std::string& pathText, const std::string& outputPath) {
    return execute(pathText, Mode::SaveAs, outputPath);
}

// The three checks before the driver starts show an error box and return without a status line.
// Later failures go through fail, which writes both.
RepairResult RepairCommand::execute(const std::string& pathText, Mode mode, const std::string& outputPath) {
    RepairResult result;
    result.path = trimWhiteSpace(pathText);
    if (result.path.empty()) {
        result.kind = RepairResult::Kind::EmptyPath;
        result.message = SELECT_FILE;
        view.showErrorBox(result.message);
        view.focusPathBox();
        return result;
    }
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory or
    // device is refused like a missing file.
    if (::stat(result.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.kind = RepairResult::Kind::NotAccessible;
        result.message = NOT_ACCESSIBLE;
        view.showErrorBox(result.message);
        return result;
    }
    // Checked before any work is done, because saving makes no backup and would otherwise put the
    // output in place of the input.
    if (mode == Mode::SaveAs && isSameFile(info, outputPath)) {
        result.kind = RepairResult::Kind::SaveFailed;
        result.message = OUTPUT_IS_INPUT;
        view.showErrorBox(result.message);
        return result;
    }

    view.appendStatus(CHECKING_FILE);
    view.appendStatus(fileNamePart(result.path));

    // Declared before the cursor so the cursor is restored first and the
    // temporary file deleted last, on every path out of here.
    std::unique_ptr<TempFile> temp;
    // Empty until runDriver fills it, since the moment the cursor changes depends on which driver
    // call is used. It then lasts through the copying in act.
    std::optional<BusyCursor> busy;
    try {
        const FixReport report = runDriver(result.path, mode, temp, busy);
        // Stored before act runs because outcome() needs driverOutcome for a saved file, and so
        // that the driver's findings remain in the result if act throws.
        result.driverOutcome = report.outcome;
        result.fixedCount = report.fixedCount;
        result.shapes = report.shapes;
        act(temp.get(), report, mode, outputPath, result);
    } catch (const Exception& e) {
        // Only a copy that already happened can have changed anything, and
        // then the backup exists and is reported.
        fail(result, RepairResult::Kind::Failed,
             e.getMessage() + "." + (result.backupPath ? std::string() : std::string(NOT_MODIFIED)));
    } catch (const std::exception&) {
        fail(result, RepairResult::Kind::Failed,
             std::string(UNEXPECTED) + (result.backupPath ? std::string() : std::string(NOT_MODIFIED)));
    }
    return result;
}

// Prefers fixRequest, which asks for an output file only when it needs one, and falls back to the
// plain fix call. temp belongs to execute, so the file outlives this call and act can still copy
// from it.
FixReport RepairCommand::runDriver(const std::string& path, Mode mode, std::unique_ptr<TempFile>& temp,
                                   std::optional<BusyCursor>& busy) {
    auto makeTemp = [this, &temp] {
        temp = tools.makeTempFile();
        if (!temp) {
            throw TempFileCreationException();
        }
        return temp->getPath();
    };
    // The plain call needs an output path up front, so a temporary file is made in every mode,
    // Check included, and before the cursor turns busy.
    if (!tools.fixRequest) {
        makeTemp();
        busy.emplace(view);
        return tools.fix(path, temp->getPath());
    }
    busy.emplace(view);
    // A temporary file that cannot be made fails the command as before, not
    // as a damaged presentation.
    std::exception_ptr creationFailure;
    FixRequest request;
    request.input = path;
    // The lambda refers to locals of this function, so it may be called only until runDriver
    // returns.
    request.makeOutput = [&] {
        try {
            return makeTemp();
        } catch (...) {
            // Kept as well as rethrown: the driver may turn the exception into an ordinary report,
            // and the check after the call then still finds the real cause.
            creationFailure = std::current_exception();
            throw;
        }
    };
    // Must match what act expects: Replace needs an output for outcome 0 only, SaveAs for outcomes
    // 0 and 1, Check for neither.
    request.write = mode == Mode::Check     ? FixRequest::Write::Never
                    : mode == Mode::Replace ? FixRequest::Write::WhenRepaired
                                            : FixRequest::Write::Always;
    request.onProgress = [this](uint64_t done, uint64_t total) { view.showProgress(done, total); };
    request.stop = stop;
    FixReport report = tools.fixRequest(request);
    // Tested before the report is used, since a report made after this failure would describe the
    // wrong problem.
    if (creationFailure) {
        std::rethrow_exception(creationFailure);
    }
    return report;
}

// Outcome 0 means something was fixed, 1 that nothing needed fixing, 2 that the driver failed.
// With outcome 1, SaveAs still writes its file, because the user asked for a copy either way.
void RepairCommand::act(const TempFile* temp, const FixReport& report, Mode mode, const std::string& outputPath,
                        RepairResult& result) {
    switch (report.outcome) {
        case 0:
            if (mode == Mode::Replace) {
                replaceFile(requireOutput(temp), report, result);
            } else if (mode == Mode::Check) {
                inform(result, RepairResult::Kind::NeedsRepair, foundText(report.fixedCount));
            } else {
                writeOutput(requireOutput(temp), report, outputPath, result);
            }
            return;
        case 1:
            if (mode == Mode::SaveAs) {
                writeOutput(requireOutput(temp), report, outputPath, result);
            } else {
                inform(result, RepairResult::Kind::NothingToFix, report.message);
            }
            return;
        case 2:
            fail(result, RepairResult::Kind::Failed, report.message);
            return;
        default:
            // The driver has no other outcome; nothing is shown for one.
            result.kind = RepairResult::Kind::Failed;
            return;
    }
}

// The order is what protects the user's data: find a free name, copy the original there, and only
// then overwrite it. A failure in the first two steps returns with the original untouched.
void RepairCommand::replaceFile(const TempFile& temp, const FixReport& report, RepairResult& result) {
    const std::string backup = makeBackupName(result.path);
    if (backup.empty()) {
        fail(result, RepairResult::Kind::NoBackupName, NO_BACKUP_NAME);
        return;
    }
    view.appendStatus(BACKING_UP);
    view.appendStatus(fileNamePart(backup));
    const CopyResult backedUp = runCopier(tools.backUp, result.path, backup);
    if (!backedUp.ok()) {
        fail(result, RepairResult::Kind::BackupFailed, backupFailedText(backedUp.error));
        return;
    }
    // Set between the two copies: from here on the file may change, and execute must no longer add
    // the text that it was not modified.
    result.backupPath = backup;
    const CopyResult replaced = runCopier(tools.replace, temp.getPath(), result.path);
    if (!replaced.ok()) {
        // A replacement that stopped half-way is undone from the backup, so
        // the message that the file was not modified stays true.
        if (replaced.targetChanged && !runCopier(tools.replace, backup, result.path).ok()) {
            // Reached only when both the replacement and the copy back failed, so the message
            // gives the full backup path instead of just the file name.
            fail(result, RepairResult::Kind::ReplaceFailed, restoreFailedText(replaced.error, backup));
            return;
        }
        // Here the target either did not change or has been restored. The backup file stays, and
        // backupPath still names it.
        fail(result, RepairResult::Kind::ReplaceFailed, backupFailedText(replaced.error));
        return;
    }
    inform(result, RepairResult::Kind::Repaired, report.message);
}

// Copies the temporary file to the chosen path and leaves the input alone, which is why no backup
// is made.
void RepairCommand::writeOutput(const TempFile& temp, const FixReport& report, const std::string& outputPath,
                                RepairResult& result) {
    view.appendStatus(SAVING_AS);
    view.appendStatus(outputPath);
    const CopyResult saved = runCopier(tools.saveAs, temp.getPath(), outputPath);
    if (!saved.ok()) {
        fail(result, RepairResult::Kind::SaveFailed, saveFailedText(saved.error));
        return;
    }
    inform(result, RepairResult::Kind::Saved, report.message);
}

// Common end for failures after the checks: the last message is recorded in the result, added to
// the status box and then shown in an error box, in the order RepairView describes.
void RepairCommand::fail(RepairResult& result, RepairResult::Kind kind, const std::string& message) {
    result.kind = kind;
    result.message = message;
    view.appendStatus(message);
    view.showErrorBox(message);
}

void RepairCommand::inform(RepairResult& result, RepairResult::Kind kind, const std::string& message) {
    result.kind = kind;
    result.message = message;
    view.appendStatus(message);
    view.showInformationBox(message);
}

}  // namespace trimora
