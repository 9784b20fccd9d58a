#include "files/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "io/FileDescriptor.h"
#include "files/FileAttributes.h"
#include "files/LockedDeck.h"
#include "files/NewFile.h"
#include "files/OrderedOverwrite.h"
#include "files/PathText.h"
#include "files/RollbackJournal.h"
#include "files/StateFolder.h"

namespace trimora {

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;

using Buffer = std::vector<char>;

// A regular file opened for reading, with its status. error is set on failure.
struct Source {
    FileDescriptor file;
    struct stat info {};
    int error = 0;
};

void openSource(const std::string& path, Source& source) {
    // O_NONBLOCK so a FIFO swapped in for the file cannot hang the copy.
    source.file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source.file.isOpen()) {
        source.error = errno;
    } else if (::fstat(source.file.get(), &source.info) != 0) {
        source.error = errno;
    } else if (S_ISDIR(source.info.st_mode)) {
        source.error = EISDIR;
    } else if (!S_ISREG(source.info.st_mode)) {
        source.error = EINVAL;
    }
}

// Copies what is left of `from` into `to`. With a step hook, the hook hears
// of every piece copied ("chunk-copied"), so tests can slow the copy down and
// cut it short anywhere; the copy is then a plain loop of reads and writes.
int copyRest(int from, int to, Buffer& buffer, const StepHook& step) {
    if (!step) {
        return copyAll(from, to, buffer);
    }
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? 0 : errno;
        }
        if (const int error = writeAll(to, buffer.data(), static_cast<size_t>(got))) {
            return error;
        }
        reachStep(step, "chunk-copied");
    }
}

int copyFromStart(int from, int to, Buffer& buffer, const StepHook& step) {
    if (::lseek(from, 0, SEEK_SET) < 0) {
        return errno;
    }
    return copyRest(from, to, buffer, step);
}

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// A source with no name that lies on the folder's file system (the driver's
// output, made there unnamed) is named in the folder instead of copied into
// a new file: one pass less over the whole deck. An invalid descriptor where
// it must be copied.
FileDescriptor takeOverUnnamed(const Source& source, const Folder& folder) {
    struct stat info {};
    if (source.info.st_nlink != 0 || folder.getError() != 0 || ::fstat(folder.get(), &info) != 0 ||
        info.st_dev != source.info.st_dev) {
        return FileDescriptor();
    }
    return FileDescriptor(::fcntl(source.file.get(), F_DUPFD_CLOEXEC, 0));
}


// The deck's access, as closely as we may give it, while the backup is
// still empty. Where its attributes cannot be set exactly, the backup is
// readable by its owner alone: else a group or a list inherited from the
// folder could read what the deck denied them.
int giveBackupAccess(const struct stat& deck, int from, int to, mode_t& mode) {
    const GivenAccess given = giveAccessOf(deck, from, to, OwnerRule::Closest);
    mode = given.mode;
    if (given.error != 0) {
        mode = deck.st_mode & 0700;
        return ::fchmod(to, mode) == 0 ? 0 : errno;
    }
    return 0;
}

// After the bytes, whose writing clears set-id bits.
int finishBackup(const struct stat& deck, mode_t mode, int to) {
    if (const int error = restoreMode(mode, to)) {
        return error;
    }
    const struct timespec times[2] = {deck.st_atim, deck.st_mtim};
    return ::futimens(to, times) == 0 ? 0 : errno;
}

CopyResult backUpDeckImpl(const LockedDeck& deck, const std::string& backupPath, const StepHook& step) {
    Buffer buffer(COPY_CHUNK);
    struct stat info {};
    if (::fstat(deck.getDescriptor(), &info) != 0) {
        return {errno, false};
    }
    const Folder folder(folderPart(backupPath));
    NewFile backup(folder, fileNamePart(deck.getPath()), 0600);
    if (backup.getError() != 0) {
        return {backup.getError(), false};
    }
    mode_t mode = 0;
    int error = giveBackupAccess(info, deck.getDescriptor(), backup.get(), mode);
    if (error == 0) {
        error = copyFromStart(deck.getDescriptor(), backup.get(), buffer, step);
    }
    if (error == 0) {
        error = finishBackup(info, mode, backup.get());
    }
    if (error == 0) {
        error = syncFile(backup.get());
    }
    if (error != 0) {
        return {error, false};
    }
    reachStep(step, "backup-written");
    const std::string backupName = fileNamePart(backupPath);
    if (const int linkError = backup.linkAs(backupName)) {
        return {linkError, false};
    }
    // A backup whose name may not last is no backup: the deck must not be
    // replaced on the strength of it.
    if (const int syncError = folder.sync()) {
        ::unlinkat(folder.get(), backupName.c_str(), 0);
        return {syncError, false};
    }
    return {};
}

// Failures that mean a new file cannot stand for the deck (we may not give
// it the deck's owner or attributes, or not put it in the deck's place),
// while writing into the deck itself may still work.
bool renameWouldLose(int error) {
    return error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EXDEV || error == EBUSY;
}

struct RenameAttempt {
    CopyResult result;
    bool possible = true;
};

RenameAttempt replaceByRename(Source& source, const LockedDeck& deck, const struct stat& info, Buffer& buffer,
                              const StepHook& step) {
    auto failed = [](int error) { return RenameAttempt{{error, false}, !renameWouldLose(error)}; };
    const std::string& target = deck.getResolvedPath();
    const std::string name = fileNamePart(target);
    const Folder folder(folderPart(target));
    FileDescriptor finished = takeOverUnnamed(source, folder);
    const bool takenOver = finished.isOpen();
    NewFile fresh = takenOver ? NewFile(folder, name, std::move(finished)) : NewFile(folder, name, 0600);
    if (fresh.getError() != 0) {
        return failed(fresh.getError());
    }
    // The deck's exact access before the bytes: nobody else may read them
    // meanwhile, and when it cannot be given, nothing was copied in vain.
    const GivenAccess given = giveAccessOf(info, deck.getDescriptor(), fresh.get(), OwnerRule::Exact);
    if (given.error != 0) {
        return failed(given.error);
    }
    int error = takenOver ? 0 : copyRest(source.file.get(), fresh.get(), buffer, step);
    if (error == 0) {
        error = restoreMode(given.mode, fresh.get());  // writing clears set-id bits
    }
    if (error == 0) {
        error = syncFile(fresh.get());
    }
    if (error != 0) {
        return {{error, false}};
    }
    reachStep(step, "replacement-written");
    if (const int nameError = fresh.nameHidden()) {
        return failed(nameError);
    }
    reachStep(step, "replacement-named");
    if (!deck.isUnchanged()) {
        return {{ESTALE, false}};
    }
    if (const int renameError = fresh.renameOver(name)) {
        return failed(renameError);
    }
    // The deck is replaced either way; a failed folder sync can only be
    // left to the file system's own journal.
    [[maybe_unused]] const int synced = folder.sync();
    return {{0, true}};
}

// The original, read back from the backup, where the overwrite failed
// half-way, with its modification time. True when the deck is as before
// and synced.
bool rollBack(int backup, const LockedDeck& deck) {
    return overwriteHeaderLast(backup, deck.getDescriptor(), StepHook(), {}).ok() &&
           restoreModificationTime(deck.getDescriptor(), deck.getOpenedStatus().st_mtim) == 0 &&
           ::fsync(deck.getDescriptor()) == 0;
}

// Every full path the run knows the deck by: as given (made absolute) and
// with its links resolved.
std::vector<std::string> namesOf(const LockedDeck& deck) {
    std::vector<std::string> names{deck.getResolvedPath()};
    const std::string given = absolutePath(deck.getPath());
    if (given != names[0]) {
        names.push_back(given);
    }
    return names;
}

// The overwrite in place, guarded by a rollback journal in the runner's
// state folder: the backup (complete, synced and named already) must be
// beside the deck where it lives. Once the journal is in place, a run
// killed at any moment leaves what the next run of the same user needs to
// put the deck back or to see that it is complete.
CopyResult overwriteJournaled(Source& source, const LockedDeck& deck, const std::string& backupPath,
                              const StepHook& step) {
    const std::string& target = deck.getResolvedPath();
    const Folder folder(folderPart(target));
    if (folder.getError() != 0) {
        return {folder.getError(), false};
    }
    const std::string backupName = fileNamePart(backupPath);
    FileDescriptor backup(::openat(folder.get(), backupName.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat named {};
    struct stat opened {};
    if (!backup.isOpen() || ::fstat(backup.get(), &opened) != 0 || ::stat(backupPath.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return {EXDEV, false};  // the backup is not beside the deck
    }
    const StateFolder state = openStateFolder(true);
    if (!state.isUsable()) {
        CopyResult refused{state.error != 0 ? state.error : EACCES, false};
        refused.noStateFolder = true;
        return refused;
    }
    JournalRecord record;
    record.folder = folderPart(target);
    record.names = namesOf(deck);
    const struct stat& deckStatus = deck.getOpenedStatus();
    record.device = deckStatus.st_dev;
    record.inode = deckStatus.st_ino;
    record.backupPath = record.folder + (record.folder == "/" ? "" : "/") + backupName;
    record.modifiedSeconds = deckStatus.st_mtim.tv_sec;
    record.modifiedNanoseconds = deckStatus.st_mtim.tv_nsec;
    if (const int error = filePrintsOf(backup.get(), record.original)) {
        return {error, false};
    }
    if (const int error = filePrintsOf(source.file.get(), record.repaired)) {
        return {error, false};
    }
    RollbackJournal journal(*state.folder, record);
    if (journal.getError() != 0) {
        return {journal.getError(), false};
    }
    reachStep(step, "journal-written");
    CopyResult result;
    try {
        // The last look at the deck before its first byte changes: an edit
        // made since it was read (even while the journal was written) wins.
        result = overwriteHeaderLast(source.file.get(), deck.getDescriptor(), step,
                                     [&deck] { return deck.isUnchanged(); });
    } catch (const std::bad_alloc&) {
        result = {ENOMEM, true};
    } catch (const std::system_error& e) {
        result = {e.code().value(), true};
    }
    if (!result.ok()) {
        if (result.targetChanged && rollBack(backup.get(), deck)) {
            result.targetChanged = false;
        }
        // A deck not put back keeps its journal, for the next run.
        if (!result.targetChanged) {
            journal.remove();
        }
        return result;
    }
    reachStep(step, "overwritten");
    // The deck is repaired and synced: a journal that outlives a failure
    // here is removed by the next run, which finds the deck complete.
    [[maybe_unused]] const int removed = journal.remove();
    return result;
}

CopyResult replaceDeckImpl(const std::string& from, const std::string& backupPath, const LockedDeck& deck,
                           const StepHook& step) {
    Buffer buffer(COPY_CHUNK);
    if (deck.getWriteError() != 0) {
        return {deck.getWriteError(), false};
    }
    Source source;
    openSource(from, source);
    if (source.error != 0) {
        return {source.error, false};
    }
    struct stat info {};
    if (::fstat(deck.getDescriptor(), &info) != 0) {
        return {errno, false};
    }
    if (!deck.isUnchanged()) {
        return {ESTALE, false};
    }
    if (info.st_nlink == 1) {
        const RenameAttempt renamed = replaceByRename(source, deck, info, buffer, step);
        if (renamed.possible) {
            return renamed.result;
        }
    }
    if (!deck.isUnchanged()) {
        return {ESTALE, false};
    }
    return overwriteJournaled(source, deck, backupPath, step);
}

CopyResult saveAsNewFileImpl(const std::string& from, const std::string& to, mode_t widest) {
    Buffer buffer(COPY_CHUNK);
    Source source;
    openSource(from, source);
    if (source.error != 0) {
        return {source.error, false};
    }
    const std::string name = fileNamePart(to);
    const Folder folder(folderPart(to));
    FileDescriptor finished = takeOverUnnamed(source, folder);
    // Where the folder's default access list shaped the file, what a new
    // file would have got is not ours to work out: it is copied.
    if (finished.isOpen() && hasAccessControlList(finished.get())) {
        finished = FileDescriptor();
    }
    const bool takenOver = finished.isOpen();
    NewFile fresh = takenOver ? NewFile(folder, name, std::move(finished)) : NewFile(folder, name, 0666 & widest);
    if (fresh.getError() != 0) {
        return {fresh.getError(), false};
    }
    struct stat existing {};
    if (::fstatat(folder.get(), name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode)) {
        if (const int error = copyMode(existing, fresh.get())) {
            return {error, false};
        }
    } else if (takenOver && ::fchmod(fresh.get(), 0666 & widest & ~currentUmask()) != 0) {
        return {errno, false};
    }
    int error = takenOver ? 0 : copyAll(source.file.get(), fresh.get(), buffer);
    if (error == 0) {
        error = syncFile(fresh.get());
    }
    if (error == 0) {
        error = fresh.renameOver(name);
    }
    if (error != 0) {
        return {error, false};
    }
    return {folder.sync(), true};
}

}  // namespace

void reachStep(const StepHook& hook, const char* step) {
    if (hook) {
        hook(step);
    }
}

CopyResult backUpDeck(const LockedDeck& deck, const std::string& backupPath, const StepHook& step) noexcept {
    return guardedCopy([&] { return backUpDeckImpl(deck, backupPath, step); });
}

CopyResult replaceDeck(const std::string& from, const std::string& backupPath, const LockedDeck& deck,
                       const StepHook& step) noexcept {
    return guardedCopy([&] { return replaceDeckImpl(from, backupPath, deck, step); });
}

void sweepDeckLeftovers(const LockedDeck& deck) noexcept {
    try {
        const std::string& given = deck.getPath();
        const std::string& resolved = deck.getResolvedPath();
        // Whatever a pending journal of ours names stays, even under a name
        // like our leftovers'.
        std::vector<FileIdentity> named;
        const StateFolder state = openStateFolder(false);
        if (state.isUsable()) {
            named = filesNamedByJournals(*state.folder);
            sweepLeftovers(*state.folder, JOURNAL_OWNER);  // a restore's private copies
        }
        const auto spare = [&named](const struct stat& file) {
            return std::find(named.begin(), named.end(),
                             FileIdentity{static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino)}) !=
                   named.end();
        };
        sweepLeftovers(Folder(folderPart(given)), fileNamePart(given), spare);
        if (folderPart(resolved) != folderPart(given) || fileNamePart(resolved) != fileNamePart(given)) {
            sweepLeftovers(Folder(folderPart(resolved)), fileNamePart(resolved), spare);
        }
    } catch (const std::bad_alloc&) {
        // A leftover stays until the next run; nothing depends on it.
    }
}

void sweepOutputLeftovers(const std::string& outputPath) noexcept {
    try {
        sweepLeftovers(Folder(folderPart(outputPath)), fileNamePart(outputPath));
    } catch (const std::bad_alloc&) {
        // As above.
    }
}

CopyResult saveAsNewFile(const std::string& from, const std::string& to, mode_t widest) noexcept {
    return guardedCopy([&] { return saveAsNewFileImpl(from, to, widest); });
}

}  // namespace trimora
