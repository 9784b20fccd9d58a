#pragma once

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <system_error>

namespace trimora {

class LockedDeck;

// How a file copy ended. error is the errno of the step that failed (0 on
// success); targetChanged says whether an existing target may have lost bytes.
struct CopyResult {
    int error = 0;
    bool targetChanged = false;
    // The deck must be overwritten in place, and the runner's state folder,
    // where its journal must go, cannot be used (see openStateFolder).
    bool noStateFolder = false;
    bool ok() const { return error == 0; }
};

// Each copy allocates its buffer before it creates or opens a target, so
// running out of memory never leaves a target half done; the errors other
// than the copies' own are those of making that buffer or a random name.
template <class Copy>
CopyResult guardedCopy(Copy copy) noexcept {
    try {
        return copy();
    } catch (const std::bad_alloc&) {
        return {ENOMEM, false};
    } catch (const std::system_error& e) {
        return {e.code().value(), false};
    }
}

// Where a backup or a replacement has got to ("backup-written", ...; and
// "chunk-copied" after every piece a copy writes), for tests that stop the
// program there or look at the files; nothing else.
using StepHook = std::function<void(const char* step)>;
void reachStep(const StepHook& hook, const char* step);

// Copies the deck, read through its locked descriptor, into the new file
// backupPath, failing with EEXIST when anything (a link included) has that
// name. The copy is made readable by us alone, given the deck's access
// while still empty (its owner and group where allowed, else its group
// alone, else neither with the group bits no wider than the others'; its
// access control list and attributes; where these cannot be set, it is
// readable by its owner alone), then filled, given the deck's modification
// time, synced, and named only once complete.
CopyResult backUpDeck(const LockedDeck& deck, const std::string& backupPath, const StepHook& step) noexcept;

// Replaces the deck, locked for replacement, by the bytes of from. A new file
// beside the deck, given exactly the deck's owner, group, permission bits,
// access control list and attributes before any byte is written, is synced
// and renamed over it, so the deck is at every moment either as it was or
// replaced. Where a rename would lose something (the file has several hard
// links, its owner or an attribute cannot be set on a new file, the folder
// may not be written or the file not renamed over) the deck is overwritten
// in place instead, keeping its inode, under a rollback journal in the
// runner's state folder (see RollbackJournal; noStateFolder when it cannot
// be used) that names the deck and backupPath: the complete, synced backup,
// which must lie beside the resolved deck (EXDEV when it does not). An
// overwrite that fails half-way is undone from the backup at once; where
// even that fails, targetChanged is set and the journal stays for the next
// run. Fails with ESTALE when the deck changed since it was opened (see
// LockedDeck::isUnchanged), checked again just before the rename or the
// overwrite.
CopyResult replaceDeck(const std::string& from, const std::string& backupPath, const LockedDeck& deck,
                       const StepHook& step) noexcept;

// Removes what an earlier backup or replacement of the deck that was killed
// left beside it under a hidden name (never what a live run holds, nor a
// file a pending journal of ours names), and what a killed restore left in
// our state folder.
void sweepDeckLeftovers(const LockedDeck& deck) noexcept;
// The same beside an output file (saveAsNewFile's leftovers).
void sweepOutputLeftovers(const std::string& outputPath) noexcept;

// Makes to a copy of from by writing a new file in to's folder and renaming
// it over to: to is either as before or complete. An existing to keeps its
// permission bits; a new one gets the usual ones (0666 less the umask), no
// wider than widest (the deck's, so a copy of a private deck stays private).
CopyResult saveAsNewFile(const std::string& from, const std::string& to, mode_t widest = 0666) noexcept;

}  // namespace trimora
