#include "command/InterruptedRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "command/BackupName.h"
#include "command/RepairCommand.h"
#include "errors/Translation.h"
#include "files/FileCopy.h"
#include "files/FileSystem.h"
#include "files/LockedDeck.h"
#include "files/PathText.h"
#include "files/RollbackJournal.h"
#include "files/StateFolder.h"
#include "io/StaleFiles.h"

namespace trimora {

namespace {

const char* const NOT_MODIFIED = N_(" Your file has not been modified.");
constexpr std::array<unsigned char, 8> COMPOUND_SIGNATURE = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr int BACKUP_CANDIDATES = 10;

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + (folder == "/" ? "" : "/") + name;
}

// Whether the deck starts as a compound file does.
bool opensAsCompoundFile(int fd) {
    std::array<unsigned char, 8> start{};
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    return got == static_cast<ssize_t>(start.size()) && start == COMPOUND_SIGNATURE;
}

std::string firstBackupOf(const std::string& path) {
    for (int i = 0; i < BACKUP_CANDIDATES; ++i) {
        const std::string candidate = backupCandidate(path, i);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0) {
            return candidate;
        }
    }
    return {};
}

// The first of our backup names that exists beside the deck where it lives,
// made from its name or, for a deck with several names, from another name
// it has in that folder (its backup was named after the name repaired).
std::string backupBeside(int deckFd, const std::string& resolvedPath) {
    std::string backup = firstBackupOf(resolvedPath);
    struct stat deck {};
    if (!backup.empty() || ::fstat(deckFd, &deck) != 0 || deck.st_nlink < 2) {
        return backup;
    }
    const Folder folder(folderPart(resolvedPath));
    if (folder.getError() != 0) {
        return {};
    }
    for (const std::string& name : namesInFolder(folder.get(), [&](const std::string& entry) {
             struct stat info {};
             return entry != fileNamePart(resolvedPath) &&
                    ::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    info.st_dev == deck.st_dev && info.st_ino == deck.st_ino;
         })) {
        backup = firstBackupOf(inFolder(folderPart(resolvedPath), name));
        if (!backup.empty()) {
            return backup;
        }
    }
    return {};
}

// Whether one of our pending journals names this deck; only then does the
// run need the deck open for writing before it knows there is a repair.
bool ownJournalNames(const LockedDeck& deck) {
    const StateFolder state = openStateFolder(false);
    struct stat info {};
    if (!state.isUsable() || ::fstat(deck.getDescriptor(), &info) != 0) {
        return false;
    }
    const FileIdentity identity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    for (const FileIdentity& named : filesNamedByJournals(*state.folder)) {
        if (named == identity) {
            return true;
        }
    }
    return false;
}

// Our own journal for this deck, in our own state folder: settled (act) or
// reported. The message to fail with, or nothing.
std::optional<std::string> settleOwnJournal(const LockedDeck& deck, bool act, RepairView& view,
                                            const StepHook& step) {
    const StateFolder state = openStateFolder(false);
    if (!state.isUsable()) {
        return std::nullopt;  // no journal of ours can be there
    }
    const JournalRecovery found = recoverFromJournal(*state.folder, deck.getDescriptor(), act, step);
    const std::string journal = inFolder(state.path, found.journalName);
    using Kind = JournalRecovery::Kind;
    switch (found.kind) {
        case Kind::None:
            return std::nullopt;
        case Kind::Completed:
            // TRANSLATORS: %s is the journal's path.
            view.appendStatus(printed(_("An interrupted repair of this file had completed; its journal %s was removed."),
                                      {journal}));
            return std::nullopt;
        case Kind::Unchanged:
            view.appendStatus(printed(_("An interrupted repair had not changed this file; its journal %s was removed."),
                                      {journal}));
            return std::nullopt;
        case Kind::Restored:
            view.appendStatus(
                printed(_("An interrupted repair of this file was rolled back from its backup %s."), {found.backupPath}));
            return std::nullopt;
        case Kind::LeftAlone:
            view.appendStatus(printed(_("This file was changed after a repair of it was interrupted; it was left as it "
                                        "is, and that repair's journal %s was removed."),
                                      {journal}));
            return std::nullopt;
        case Kind::Discarded:
            view.appendStatus(printed(_("A damaged journal %s was removed: the repair that left it had not changed its "
                                        "file."),
                                      {journal}));
            return std::nullopt;
        case Kind::Pending:
            return printed(_("An interrupted repair of this file must be finished first (journal %s): repair the "
                             "file to roll it back."),
                           {journal}) +
                   _(NOT_MODIFIED);
        case Kind::BackupMissing:
            // TRANSLATORS: %1$s is the backup's path, %2$s the journal's.
            return printed(_("An interrupted repair of this file cannot be rolled back: its backup %1$s is missing "
                             "or no longer holds the original. The journal %2$s was kept."),
                           {found.backupPath, journal}) +
                   _(NOT_MODIFIED);
        case Kind::Failed:
            // TRANSLATORS: %1$s is an error number, %2$s the journal's path, %3$s the backup's.
            return found.backupPath.empty()
                       ? printed(_("Rolling back an interrupted repair of this file failed with error code %1$s; the "
                                   "journal %2$s was kept for the next run."),
                                 {std::to_string(found.error), journal})
                       : printed(_("Rolling back an interrupted repair of this file failed with error code %1$s; the "
                                   "journal %2$s was kept for the next run, and the original is kept as %3$s."),
                                 {std::to_string(found.error), journal, found.backupPath});
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> interruptedRepairText(int deckFd, const std::string& path) {
    if (opensAsCompoundFile(deckFd)) {
        return std::nullopt;
    }
    const std::string backup = backupBeside(deckFd, resolveLinks(path));
    if (backup.empty()) {
        return std::nullopt;
    }
    // TRANSLATORS: %s is the path of a backup beside the file.
    return printed(_("This file is not a valid presentation, and %s lies beside it: it may be a repair that was "
                     "interrupted. Whoever started that repair puts the file back by repairing it again; the backup "
                     "holds the original."),
                   {backup}) +
           _(NOT_MODIFIED);
}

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
    // A run that finds nothing to repair never opens the deck for writing:
    // only a journal of ours that names it needs the exclusive lock now.
    // Without one, acting only removes journals that failed their checksum.
    const bool lockedForSettling = act && ownJournalNames(deck);
    if (lockedForSettling) {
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
    if (std::optional<std::string> refused = settleOwnJournal(deck, act, view, step)) {
        return refused;
    }
    const std::string resolved = lockedForSettling && act ? deck.getResolvedPath() : resolveLinks(path);
    // What runs of the current release left beside the deck: never acted on.
    for (const OldJournal& old : oldJournalsBeside(resolved)) {
        const std::string journal = inFolder(folderPart(resolved), old.name);
        // TRANSLATORS: %1$s is an old journal's path, %2$s a backup's.
        view.appendStatus(old.backupName.empty()
                              ? printed(_("A journal %s left beside this file by an earlier version is not used."),
                                        {journal})
                              : printed(_("A journal %1$s left beside this file by an earlier version is not used; "
                                          "the original may be in %2$s."),
                                        {journal, inFolder(folderPart(resolved), old.backupName)}));
    }
    return std::nullopt;
}

}  // namespace trimora
