#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/TempFile.h"
#include "repair/FixFile.h"
#include "io/RepairedShape.h"
#include "files/FileCopy.h"
#include "files/FileSystem.h"
#include "files/UnlockedReplace.h"
#include "files/LockedDeck.h"
#include "proof/RepairProof.h"

namespace trimora {

// What a front end shows while the Repair command runs. The dialog binds it
// to widgets, the command line to standard output and error, tests to a recorder.
class RepairView {
public:
    virtual ~RepairView() = default;
    // A new line at the end of the status box.
    virtual void appendStatus(const std::string& line) = 0;
    // Message boxes (the status line, if any, has been appended already).
    virtual void showErrorBox(const std::string& message) = 0;
    virtual void showInformationBox(const std::string& message) = 0;
    virtual void focusPathBox() = 0;
    virtual void setBusy(bool busy) = 0;
    // Work done so far out of the work expected, while the driver runs; done
    // never decreases within one file. Called on the thread that runs the
    // command.
    virtual void showProgress(uint64_t /*done*/, uint64_t /*total*/) {}
};

// What one run of the command came to, for front ends that report more than
// the view shows (exit codes, JSON).
struct RepairResult {
    enum class Kind {
        EmptyPath,          // nothing named
        NotAccessible,      // missing, a directory or a device
        Failed,             // the driver's outcome 2, or the repair could not start
        NothingToFix,       // outcome 1
        NoBackupName,       // fixed, but all ten backup names taken
        CannotReplace,      // fixed, but the file may not be replaced: refused before any backup
        BackupFailed,       // the backup copy failed
        ReplaceFailed,      // the backup exists, replacing the user's file failed
        Repaired,           // backup made and file replaced
        NeedsRepair,        // check only: objects were found, nothing changed
        Saved,              // the repaired copy was written to the output file
        SaveFailed,         // the output file could not be written (or is the input)
        VerifyFailed,       // the written output is not exactly the repair of the input
    };
    Kind kind = Kind::EmptyPath;
    int fixedCount = 0;
    std::string path;                      // the path exactly as given
    std::optional<std::string> backupPath; // set once a backup file exists
    std::string message;                   // the final message shown
    int driverOutcome = -1;                // what the driver returned; -1 if it did not run
    std::vector<RepairedShape> shapes;     // what the driver repaired (or, checking, would repair)
    // Set when an output was written and compared with the input (see setVerify).
    std::optional<bool> verified;
    std::string proofSummary;              // "Only the OLE flags of N shapes differ." when verified

    // 0 repaired (or, checking, repairable), 1 nothing to repair, 2 not repaired.
    int outcome() const;
};

// What the driver reported for one file.
struct FixReport {
    FixReport() = default;
    FixReport(int outcome, int fixedCount, std::string message, std::vector<RepairedShape> shapes = {})
        : outcome(outcome), fixedCount(fixedCount), message(std::move(message)), shapes(std::move(shapes)) {}

    int outcome = 2;
    int fixedCount = 0;
    std::string message;
    std::vector<RepairedShape> shapes;
};

// The command's collaborators, replaceable so tests can force every outcome
// and every failing copy.
struct RepairTools {
    using Fixer = std::function<FixReport(const std::string& input, const std::string& output)>;
    // Makes the driver's output; `destination` names the file the output
    // will replace or become, so it can be made on the same file system.
    using TempFileMaker = std::function<std::unique_ptr<TempFile>(const std::string& destination)>;
    // widest: the permission bits a new `to` may have at most.
    using Copier = std::function<CopyResult(const std::string& from, const std::string& to, mode_t widest)>;
    using BackupCopier =
        std::function<CopyResult(const LockedDeck& deck, const std::string& backupPath, const StepHook& step)>;
    // backup: the complete backup just made, which an overwrite in place
    // falls back on.
    using Replacer = std::function<CopyResult(const std::string& from, const std::string& backup,
                                              const LockedDeck& deck, const StepHook& step)>;
    // A driver that makes its output only when it writes (see FixRequest).
    using RequestFixer = std::function<FixReport(const FixRequest& request)>;

    Fixer fix;
    // Preferred over fix when set: no temporary file is made unless written.
    RequestFixer fixRequest;
    TempFileMaker makeTempFile;
    BackupCopier backUp;  // from the locked file to a new file, never over an existing one
    Replacer replace;     // over the locked file
    Copier saveAs;        // to a separate output file
    // Where the deck's folder lies, which decides how it is replaced (see
    // fileSystemTable); and the copies for file systems whose locks do not
    // reach every client, which never write into the deck.
    std::function<FileSystem(const std::string& folder)> learnFileSystem;
    BackupCopier backUpOnShare;
    std::function<CopyResult(const std::string& from, const ShareDeck& deck, const std::function<void()>& letGo,
                             const StepHook& step)>
        replaceOnShare;
    // Called at each step from locking the file to its replacement; a hook
    // for tests that stop the program there or look at the files.
    StepHook onStep;
    // Compares the input with the written output (proof::proveRepair in the
    // standard tools). Unset, as around a stand-in driver whose output proves
    // nothing, no output is verified.
    // It is given the run's --max-inflate, so that it is bounded as the repair is.
    std::function<proof::ProofResult(const std::string& input, const std::string& output,
                                     const std::atomic<bool>* stop, std::optional<uint64_t> maxInflate)>
        verify;
    // Test seam: changes the written output before it is verified, to show
    // what a faulty writer would lead to.
    std::function<void(const std::string& output)> alterOutput;
    // Test seam: changes what the driver is asked to do, to run a faulty rule.
    std::function<void(FixRequest& request)> alterRequest;

    // Real temporary files and file copies around the given fixer.
    static RepairTools withFixer(Fixer fixer);
    // withFixer of the repair driver. With TRIMORA_TEST_STEP_DELAY_MS set in
    // the environment, every step is announced on standard error and held
    // for that many milliseconds, and every piece copied is followed by a
    // pause of TRIMORA_TEST_CHUNK_DELAY_MS (for tests that kill the program).
    static RepairTools standard();
};

class BusyCursor;

// The Repair button's algorithm, shared by every front end.
class RepairCommand {
public:
    explicit RepairCommand(RepairView& view, RepairTools tools = RepairTools::standard());

    // Repairs the file named by pathText, byte for byte as given: on
    // success the user's file is replaced after a backup copy was made.
    RepairResult run(const std::string& pathText);
    // Reports what run would repair; makes no backup and changes no file.
    RepairResult check(const std::string& pathText);
    // Writes the repaired presentation to outputPath when the driver
    // succeeds (with or without repairs); never touches the file itself.
    RepairResult saveAs(const std::string& pathText, const std::string& outputPath);
    // A flag that, once set, stops the driver at its next record or block
    // (the backup and the replacement are never cut short); null for none.
    void setStopFlag(const std::atomic<bool>* flag) { stop = flag; }
    // Compares every written output with the input (through tools.verify)
    // before it is backed up, named or put in place; one that fails is
    // dropped (outcome 2).
    void setVerify(bool on) { verify = on; }
    // What the embedded storages of a file may inflate to (see FixRequest).
    void setMaxInflate(std::optional<uint64_t> limit) { maxInflate = limit; }

private:
    enum class Mode { Replace, Check, SaveAs };

    struct Held;

    RepairResult execute(const std::string& pathText, Mode mode, const std::string& outputPath);
    FixReport runDriver(const std::string& path, Mode mode, const std::string& outputPath, Held& held);
    void act(Held& held, const FixReport& report, Mode mode, const std::string& outputPath,
             RepairResult& result);
    void replaceFile(const TempFile& temp, std::optional<LockedDeck>& deck, const FixReport& report,
                     RepairResult& result);
    void replaceOnShare(const TempFile& temp, std::optional<LockedDeck>& deck, const FileSystem& fileSystem,
                        const FixReport& report, RepairResult& result);
    void writeOutput(const TempFile& temp, const FixReport& report, const std::string& outputPath,
                     RepairResult& result);
    bool verifyOutput(const TempFile& temp, const FixReport& report, RepairResult& result);
    void fail(RepairResult& result, RepairResult::Kind kind, const std::string& message);
    void inform(RepairResult& result, RepairResult::Kind kind, const std::string& message);
    void showPendingBox();

    // The message box of the run's outcome, shown after the file is released.
    struct PendingBox {
        bool error = false;
        std::string message;
    };

    RepairView& view;
    RepairTools tools;
    const std::atomic<bool>* stop = nullptr;
    std::optional<PendingBox> pendingBox;
    bool verify = false;
    std::optional<uint64_t> maxInflate;
};

}  // namespace trimora
