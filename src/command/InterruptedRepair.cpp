#include "command/InterruptedRepair.h"

#include "files/FileCopy.h"
#include "files/FileSystem.h"
#include "files/LockedDeck.h"
#include "files/PathText.h"
#include "files/RollbackJournal.h"
#include "command/RepairCommand.h"

namespace trimora {

namespace {

const char* const NOT_MODIFIED = " Your file has not been modified.";

}  // namespace

std::optional<std::string> settleInterruptedRepair(const std::string& path, bool act,
                                                   const std::string& outputPath, RepairView& view,
                                                   const StepHook& step) {
    if (!outputPath.empty()) {
        sweepOutputLeftovers(outputPath);
    }
    // Only the locked way leaves journals and sweeps by lock; elsewhere a
    // run that repairs nothing must not even open the deck for writing.
    if (learnFileSystem(folderPart(resolveLinks(path))).row().way != ReplaceWay::LockedRename) {
        return std::nullopt;
    }
    LockedDeck deck(path);
    if (deck.getState() != LockedDeck::State::Locked) {
        return std::nullopt;  // the run itself reports a deck it cannot lock
    }
    if (act) {
        // A deck we may not write, or that another program holds, cannot be
        // put back now: its journal is only reported, so that a torn deck is
        // never taken for one to repair. A moving deck is the run's to report.
        const LockedDeck::State state = deck.lockForReplacement();
        if (state == LockedDeck::State::Changed || state == LockedDeck::State::Failed) {
            return std::nullopt;
        }
        act = state == LockedDeck::State::Locked && deck.getWriteError() == 0;
    }
    sweepDeckLeftovers(deck);
    const std::string deckPath = act ? deck.getResolvedPath() : resolveLinks(path);
    const JournalRecovery found = recoverFromJournal(deck.getDescriptor(), deckPath, act, step);
    using Kind = JournalRecovery::Kind;
    switch (found.kind) {
        case Kind::None:
            return std::nullopt;
        case Kind::Completed:
            view.appendStatus("An interrupted repair of this file had completed; its journal " + found.journalName +
                              " was removed.");
            return std::nullopt;
        case Kind::Unchanged:
            view.appendStatus("An interrupted repair had not changed this file; its journal " + found.journalName +
                              " was removed.");
            return std::nullopt;
        case Kind::Restored:
            view.appendStatus("An interrupted repair of this file was rolled back from its backup " +
                              found.backupName +
                              (found.keptName.empty() ? std::string()
                                                      : "; the file as it was found is kept as " + found.keptName) +
                              ".");
            return std::nullopt;
        case Kind::Discarded:
            view.appendStatus("A damaged journal " + found.journalName +
                              " was removed: the repair that left it had not changed this file.");
            return std::nullopt;
        case Kind::Pending:
            return "An interrupted repair of this file must be finished first (journal " + found.journalName +
                   "): repair the file to roll it back." + NOT_MODIFIED;
        case Kind::Untrusted:
            return "The journal " + found.journalName +
                   " beside this file cannot be trusted and was left as it is." + NOT_MODIFIED;
        case Kind::BackupMissing:
            return "An interrupted repair of this file cannot be rolled back: its backup " + found.backupName +
                   " is missing. The journal " + found.journalName + " was kept." + NOT_MODIFIED;
        case Kind::Failed:
            return "Rolling back an interrupted repair of this file failed with error code " +
                   std::to_string(found.error) + "; the journal " + found.journalName + " was kept for the next run" +
                   (found.backupName.empty() ? std::string(".")
                                             : ", and the original is kept as " + found.backupName + ".");
    }
    return std::nullopt;
}

}  // namespace trimora
