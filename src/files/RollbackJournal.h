#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The first 16 bytes of the SHA-256 of each block of a file: the header
// sector [0, 512), then [512, 4096), then every 4096 bytes (the pieces an
// overwrite in place writes whole; see OrderedOverwrite).
using BlockDigest = std::array<uint8_t, 16>;
struct FilePrints {
    Fingerprint whole;
    std::vector<BlockDigest> blocks;
    bool operator==(const FilePrints&) const = default;
};
int filePrintsOf(int fd, FilePrints& prints);

// What a rollback journal records of one overwrite in place: where the deck
// lives and every name the run knew it by (full paths), its device and
// inode, its backup (a full path; the original bytes), the original's
// modification time, and what the original and the repaired bytes hold.
struct JournalRecord {
    std::string folder;
    std::vector<std::string> names;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string backupPath;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    FilePrints original;
    FilePrints repaired;
    bool operator==(const JournalRecord&) const = default;
};

// The journal's text, ending with a checksum of all that precedes it.
std::string encodeJournal(const JournalRecord& record);
// The record, or nothing when the text fails its checksum or its form.
std::optional<JournalRecord> decodeJournal(const std::string& text);

// The tag of journal names.
inline constexpr char JOURNAL_TAG[] = ".trimora-journal-";
// The name journals are made for in the state folder: ".rollback" + tag + random.
inline constexpr char JOURNAL_OWNER[] = "rollback";

// A rollback journal in the runner's state folder, for a deck about to be
// overwritten in place. The constructor writes the record under a temporary
// name, syncs it, links it under a journal name (never over an entry) and
// syncs the folder; only then may the overwrite begin. The journal stays on
// disk unless remove() is called once the overwritten deck (or the original
// put back) is synced, so a run killed in between leaves it for the next
// run of the same user. It holds its in-use mark while the object lives.
class RollbackJournal {
public:
    RollbackJournal(const Folder& stateFolder, const JournalRecord& record);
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
        Restored,       // the original was put back from the checked backup, the journal removed
        LeftAlone,      // the deck is neither (edited since, or another file): the journal was removed
        Discarded,      // a journal that failed its own checksum was removed
        BackupMissing,  // the backup has gone or no longer holds the original: the journal stays
        Failed,         // putting things right failed (error); the journal stays
    };
    Kind kind = Kind::None;
    std::string journalName;
    std::string backupPath;
    int error = 0;
};

// Looks in the runner's state folder for a journal an interrupted overwrite
// of the deck left (deckFd open on it, whatever name it was reached by;
// locked exclusively and writable when act is set), and finishes the job
// when act is set. A journal names its deck by device and inode, while one
// of the names it records still leads to that inode (so that a reused inode
// is not taken for the deck); the deck's bytes are then read block by block:
// - the repaired bytes, or still the original: the deck is synced and the
//   journal removed;
// - every block the original's or the repaired bytes' at that offset (the
//   header sector may be zeros): a torn deck. The backup is copied into a
//   private file in the state folder while it is hashed; only a copy that
//   matches the original is written back (header last), with the
//   original's modification time, the deck synced, and only then the
//   journal removed;
// - anything else (edited since, restored by someone, a reused inode): the
//   deck is left alone and the journal removed.
// A journal that fails its own checksum is removed (it is linked into
// place only once complete). A journal some live run holds is left alone.
// The step hook hears "restore-begins" and the overwrite's own steps.
JournalRecovery recoverFromJournal(const Folder& stateFolder, int deckFd, bool act,
                                   const StepHook& step = StepHook()) noexcept;

// The files the runner's pending journals name (their decks by device and
// inode, their backups as they are now): no sweep may remove them.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::vector<FileIdentity> filesNamedByJournals(const Folder& stateFolder);

// The journal names and backups the current release's runs leave beside a
// deck: ".<deck name>.trimora-journal-<random>". Never honoured; reported.
struct OldJournal {
    std::string name;
    std::string backupName;  // empty when the journal does not say
};
std::vector<OldJournal> oldJournalsBeside(const std::string& deckPath);

}  // namespace trimora
