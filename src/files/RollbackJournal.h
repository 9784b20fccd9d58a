#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/FileCopy.h"
#include "files/NewFile.h"
#include "files/Sha256.h"

namespace trimora {

// Size and SHA-256 of a file's bytes.
struct Fingerprint {
    uint64_t size = 0;
    Sha256::Digest digest{};
    bool operator==(const Fingerprint&) const = default;
};

// Reads the whole file (from offset 0, whatever its offset) into a
// fingerprint. 0 or the errno of the failure.
int fingerprintOf(int fd, Fingerprint& fingerprint);

// What a rollback journal records: the file overwritten in place and its
// backup, both by bare name in the journal's own folder, and what each
// holds (the backup: the original bytes).
struct JournalRecord {
    std::string deckName;
    std::string backupName;
    Fingerprint original;
    Fingerprint repaired;
    bool operator==(const JournalRecord&) const = default;
};

// The journal's text, ending with a checksum of all that precedes it.
std::string encodeJournal(const JournalRecord& record);
// The record, or nothing when the text fails its checksum or its form
// (names that are not bare names included).
std::optional<JournalRecord> decodeJournal(const std::string& text);

// The tag of journal names: ".<deck name>.trimora-journal-<random>".
inline constexpr char JOURNAL_TAG[] = ".trimora-journal-";

// A rollback journal beside a file about to be overwritten in place. The
// constructor writes the record under a temporary name, syncs it, links it
// under its hidden journal name (never over an entry) and syncs the folder;
// only then may the overwrite begin. The journal stays on disk unless
// remove() is called once the overwritten file (or the original put back)
// is synced, so a run killed in between leaves it for the next run. The
// journal holds its in-use mark while the object lives.
class RollbackJournal {
public:
    RollbackJournal(const Folder& folder, const JournalRecord& record);
    RollbackJournal(const RollbackJournal&) = delete;
    RollbackJournal& operator=(const RollbackJournal&) = delete;

    // 0, or why the journal is not in place (then nothing is on disk).
    int getError() const { return error; }
    const std::string& getName() const { return name; }
    // Removes the journal and syncs the folder; 0 or the errno of a failure.
    int remove();

private:
    const Folder& folder;
    NewFile file;
    std::string name;
    int error = 0;
};

// What a run found of an interrupted overwrite of a deck and did about it.
struct JournalRecovery {
    enum class Kind {
        None,           // no journal for this deck
        Pending,        // a journal the run was told not to act on
        Completed,      // the deck was repaired already: the journal was removed
        Unchanged,      // the deck was still the original: the journal was removed
        Restored,       // the original was put back from the backup, the journal removed
        Discarded,      // a journal that failed its own checksum was removed
        Untrusted,      // a journal not to be honoured: reported, nothing touched
        BackupMissing,  // the backup has gone: the journal stays
        Failed,         // putting things right failed (error); the journal stays
    };
    Kind kind = Kind::None;
    std::string journalName;
    std::string backupName;
    // Restored: the bare name the deck's bytes were kept under, as they were
    // neither the original nor the repaired deck (a torn overwrite, or an
    // edit made since); empty when nothing was kept.
    std::string keptName;
    int error = 0;
};

// Looks beside the deck (deckPath, every link resolved; deckFd open on it,
// locked exclusively and writable when act is set) for a journal left by an
// interrupted overwrite of it, and finishes the job when act is set:
// - a journal is honoured only if it is a regular file with one link, owned
//   by us or by the deck's owner, not writable by group or others, on the
//   deck's device, names this deck (the very file open as deckFd) and a
//   backup beside it by bare names (opened without following links), passes
//   its own checksum, and the backup matches its record; otherwise
//   Untrusted, and nothing is touched;
// - a journal that fails its own checksum is removed (Discarded): it is
//   linked into place only once complete, so the overwrite never began;
// - a deck that is the repaired deck or still the original is synced and
//   the journal removed; otherwise the deck's current bytes, when they are
//   neither, are first kept as a new file beside it ("<name> (Interrupted)",
//   numbered up to 9), then the original is copied back from the backup,
//   the deck synced and only then the journal removed.
// Each step leaves the journal until the deck is right and synced, so a run
// killed meanwhile is finished by the next. A journal some live run holds is
// left alone. The step hook hears "found-bytes-kept" and each piece of the
// restore (for tests that stop the program there).
JournalRecovery recoverFromJournal(int deckFd, const std::string& deckPath, bool act,
                                   const StepHook& step = StepHook()) noexcept;

}  // namespace trimora
