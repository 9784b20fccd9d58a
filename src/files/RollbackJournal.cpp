/*
 * Keeps a checksummed record of a deck's original and repaired contents, and uses one left by an
 * ended run to decide whether the deck must be put back from its backup. RollbackJournal syncs the
 * text that encodeJournal makes before linking it under a journal name. recoverFromJournal looks
 * for such names, decodes each text, classifies the deck block by block, restores it if it is torn
 * and removes the journal last. The block layout has to follow the write boundaries of
 * overwriteHeaderLast, because a torn deck is recognised by its blocks being wholly old or wholly
 * new.
 */
#include "files/RollbackJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "files/OrderedOverwrite.h"
#include "files/PathText.h"
#include "io/FileDescriptor.h"
#include "io/StaleFiles.h"

namespace trimora {

namespace {

// checkedBody compares this first line in full, so a text in one format is never taken for the
// other.
constexpr char HEADER[] = "trimora rollback journal 2\n";
constexpr char OLD_HEADER[] = "trimora rollback journal 1\n";
// Starts the last line, which holds the SHA-256 in hex of all the text before that line.
constexpr char CHECK_KEY[] = "check ";
constexpr size_t CHUNK = 256 * 1024;
// Two lists of block digests for the largest deck a compound file can be.
constexpr off_t JOURNAL_MAX_BYTES = 160 * 1024 * 1024;
// An old journal holds two names and four digests.
constexpr off_t OLD_JOURNAL_MAX_BYTES = 16 * 1024;

std::string hexOf(const uint8_t* bytes, size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex += DIGITS[bytes[i] >> 4];
        hex += DIGITS[bytes[i] & 15];
    }
    return hex;
}

// Paths are stored as hex because they may hold blanks or line breaks, which would split the
// journal's fields and lines.
std::string hexOf(const std::string& text) {
    return hexOf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Undoes hexOf and is as strict: an odd length or a character outside 0-9 and a-f, capitals
// included, gives nullopt. "2f" gives 2 * 16 + 15 = 47. An empty text gives an empty result, not a
// failure.
std::optional<std::string> bytesOfHex(const std::string& hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// A NUL byte would end the path early once it is passed to a system call as a C string, so another
// file than the recorded one would be opened.
bool isFullPath(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos && path.size() <= 4096;
}

// Accepts only a name that stays inside its folder, so neither a slash nor a dot entry can lead
// elsewhere.
bool isBareName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// strtoull alone would take signs, leading blanks and trailing text, so the digits are checked
// first. Twenty digits is the length of the largest 64-bit value, 18446744073709551615; a larger
// number of that length sets ERANGE and gives nullopt.
std::optional<uint64_t> numberOf(const std::string& text) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // strtoull does not reset errno when it succeeds, so an older value would look like an
    // overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 ? std::optional<uint64_t>(value) : std::nullopt;
}

// Where block i starts: 0, 512, 4096, 8192, ...
uint64_t blockStart(size_t i) {
    // Block 0 is the header sector and block 1 the other 3584 bytes up to 4096, because
    // overwriteHeaderLast writes the header apart from the rest. For i = 3 the start is 4096 * 2 =
    // 8192.
    return i == 0 ? 0 : i == 1 ? HEADER_SECTOR : OVERWRITE_BLOCK * (i - 1);
}

// Must agree with the number of blocks forEachBlock hands on, since readPrints checks lists
// against it. 512 bytes give 1, 513 and 4096 give 2, and 5000 give 2 + (904 + 4095) / 4096 = 3.
size_t blockCount(uint64_t size) {
    if (size <= OVERWRITE_BLOCK) {
        return size == 0 ? 0 : size <= HEADER_SECTOR ? 1 : 2;
    }
    return 2 + static_cast<size_t>((size - OVERWRITE_BLOCK + OVERWRITE_BLOCK - 1) / OVERWRITE_BLOCK);
}

// Keeps only as many leading bytes of the SHA-256 as BlockDigest holds, which shortens the
// journal's block lists. The digest of the whole file is kept in full.
BlockDigest blockDigestOf(const char* data, size_t size) {
    Sha256 hash;
    hash.update(data, size);
    const Sha256::Digest full = hash.finish();
    BlockDigest digest{};
    std::copy(full.begin(), full.begin() + digest.size(), digest.begin());
    return digest;
}

// Reads the file block by block, handing each block to `each`.
template <class Each>
int forEachBlock(int fd, Fingerprint& whole, Each each) {
    std::vector<char> buffer(OVERWRITE_BLOCK);
    Sha256 hash;
    uint64_t offset = 0;
    for (size_t i = 0;; ++i) {
        const uint64_t length = blockStart(i + 1) - blockStart(i);
        size_t got = 0;
        if (const int error = readAt(fd, buffer.data(), static_cast<size_t>(length), static_cast<off_t>(offset), got)) {
            return error;
        }
        // A file that ends exactly on a block boundary shows its end here, so no empty block is
        // handed on. An empty file never reaches the callback.
        if (got == 0) {
            break;
        }
        hash.update(buffer.data(), got);
        each(i, buffer.data(), got);
        offset += got;
        // A short read marks the last block.
        if (got < length) {
            break;
        }
    }
    // Filled only after the whole file was read; after an error the caller's fingerprint still has
    // its former value.
    whole.size = offset;
    whole.digest = hash.finish();
    return 0;
}

// Writes the size, the whole digest and the block digests run together. An empty file has no
// blocks, so a dash takes their place: readPrints splits at blanks and could not read an empty
// field.
std::string printsText(const FilePrints& prints) {
    std::string blocks;
    for (const BlockDigest& block : prints.blocks) {
        blocks += hexOf(block.data(), block.size());
    }
    return std::to_string(prints.whole.size) + " " + Sha256::toHex(prints.whole.digest) + " " +
           (blocks.empty() ? std::string("-") : blocks);
}

// Reads back what printsText wrote. When it returns false, prints may be partly filled and has to
// be dropped.
bool readPrints(std::istringstream& line, FilePrints& prints) {
    std::string size;
    std::string digest;
    std::string blocks;
    if (!(line >> size >> digest >> blocks)) {
        return false;
    }
    const std::optional<uint64_t> bytes = numberOf(size);
    const std::optional<std::string> whole = bytesOfHex(digest);
    if (!bytes || !whole || whole->size() != prints.whole.digest.size()) {
        return false;
    }
    prints.whole.size = *bytes;
    std::copy(whole->begin(), whole->end(), prints.whole.digest.begin());
    const std::optional<std::string> list = blocks == "-" ? std::optional<std::string>("") : bytesOfHex(blocks);
    // The list must hold whole digests, and exactly as many as the size calls for: 5000 bytes need
    // three. deckStateOf depends on this, since it subtracts a block's start from the size and
    // would wrap below zero for a block beyond the end.
    if (!list || list->size() % sizeof(BlockDigest) != 0 ||
        list->size() / sizeof(BlockDigest) != blockCount(prints.whole.size)) {
        return false;
    }
    prints.blocks.resize(list->size() / sizeof(BlockDigest));
    for (size_t i = 0; i < prints.blocks.size(); ++i) {
        std::memcpy(prints.blocks[i].data(), list->data() + i * sizeof(BlockDigest), sizeof(BlockDigest));
    }
    return true;
}

// The body of a journal text that passes its checksum and starts with header.
std::optional<std::string> checkedBody(const std::string& text, const char* header) {
    // Searching from the end finds the last check line. The line break before the key belongs to
    // the hashed body, hence check + 1 in both cuts.
    const size_t check = text.rfind(std::string("\n") + CHECK_KEY);
    if (check == std::string::npos) {
        return std::nullopt;
    }
    std::string body = text.substr(0, check + 1);
    // Comparing the whole tail, with its closing line break, rejects a text with anything after
    // the checksum as well as one cut short.
    if (text.substr(check + 1) != CHECK_KEY + Sha256::toHex(Sha256::of(body)) + "\n" ||
        body.compare(0, std::strlen(header), header) != 0) {
        return std::nullopt;
    }
    return body.substr(std::strlen(header));
}

// A file that shrank after its fstat gives a shorter text and no error; the checksum test on the
// text then catches the loss.
int readWhole(int fd, off_t size, std::string& text) {
    text.assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    if (const int error = readAt(fd, text.data(), text.size(), 0, got)) {
        return error;
    }
    text.resize(got);
    return 0;
}

// Removes the journal (if the name still holds it) and syncs the folder.
int removeJournal(const Folder& folder, const std::string& name, int fd) {
    // The name may have come to lead to another file since fd was opened, and that file is left
    // alone. The folder is synced in either case, so that the journal does not come back after a
    // power cut.
    if (stillNames(folder.get(), name, fd) && ::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        return errno;
    }
    return folder.sync();
}

// The change time is compared as well because a program can set a modification time back but has
// no such call for the change time.
bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

using Kind = JournalRecovery::Kind;

// Torn means that the whole matches neither version, yet each block belongs to one of them or is
// the zeroed header. Other is content the journal does not account for; it is also returned with
// an error.
enum class DeckState { Repaired, Original, Torn, Other };

// Compares the whole and each block with both recorded versions in a single read of the deck. The
// state means something only when error is 0.
DeckState deckStateOf(int deckFd, const JournalRecord& record, int& error) {
    // overwriteHeaderLast zeroes the first sector before it writes the rest, so a deck cut short
    // in between has a first block that neither version needs to contain.
    const BlockDigest zeros = blockDigestOf(std::vector<char>(HEADER_SECTOR, '\0').data(), HEADER_SECTOR);
    auto matches = [](const FilePrints& prints, size_t i, const BlockDigest& digest, size_t length) {
        // The length has to fit too: with a recorded size of 5000, block 2 must be min(8192, 5000)
        // - 4096 = 904 bytes long.
        return i < prints.blocks.size() && prints.blocks[i] == digest &&
               length == std::min(blockStart(i + 1), prints.whole.size) - blockStart(i);
    };
    bool torn = true;
    Fingerprint whole;
    error = forEachBlock(deckFd, whole, [&](size_t i, const char* data, size_t length) {
        // One foreign block settles the question, but the reading goes on because the digest of
        // the whole is still needed.
        if (!torn) {
            return;
        }
        const BlockDigest digest = blockDigestOf(data, length);
        torn = matches(record.original, i, digest, length) || matches(record.repaired, i, digest, length) ||
               (i == 0 && length == HEADER_SECTOR && digest == zeros);
    });
    if (error != 0) {
        return DeckState::Other;
    }
    // The whole digests come before torn, since an intact deck of either version passes the block
    // test as well.
    if (whole == record.repaired.whole) {
        return DeckState::Repaired;
    }
    if (whole == record.original.whole) {
        return DeckState::Original;
    }
    return torn ? DeckState::Torn : DeckState::Other;
}

// Goes through the journals in the state folder on behalf of one open deck. With act false it
// writes and removes nothing and goes no further than Pending. It keeps references to the folder
// and the step hook, so both must outlive it. settle fills backupPath once a journal is matched to
// the deck, and later outcomes carry it.
class Recovery {
public:
    Recovery(const Folder& folder, int deckFd, bool act, const StepHook& step)
        : folder(folder), deckFd(deckFd), act(act), step(step) {}

    JournalRecovery run() {
        if (folder.getError() != 0 || ::fstat(deckFd, &deck) != 0) {
            return {};
        }
        const std::vector<std::string> journals = namesInFolder(
            folder.get(), [](const std::string& name) { return isRandomHiddenName(name, JOURNAL_OWNER, JOURNAL_TAG); });
        // The first journal with an outcome ends the search; one that belongs to another deck or a
        // live run is passed over.
        for (const std::string& name : journals) {
            JournalRecovery outcome = settle(name);
            if (outcome.kind != Kind::None) {
                return outcome;
            }
        }
        return {};
    }

private:
    JournalRecovery outcome(Kind kind, const std::string& name, int error = 0) const {
        JournalRecovery result;
        result.kind = kind;
        result.journalName = name;
        result.backupPath = backupPath;
        result.error = error;
        return result;
    }

    // Checks the file, decodes it, matches it to the deck, classifies the deck and acts on the
    // result. A failed restore or a missing backup returns before the removal, so the journal
    // remains for a later attempt.
    JournalRecovery settle(const std::string& name) {
        // O_NOFOLLOW refuses a link in the journal's place, and O_NONBLOCK keeps a FIFO of that
        // name from blocking the open.
        FileDescriptor journal(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        // Only our own files in our own folder; anything else is no journal.
        if (!journal.isOpen() || ::fstat(journal.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || info.st_nlink != 1 || (info.st_mode & 022) != 0 ||
            info.st_size > JOURNAL_MAX_BYTES || isMarkedInUse(journal.get())) {
            return {};
        }
        std::string text;
        if (const int error = readWhole(journal.get(), info.st_size, text)) {
            return outcome(Kind::Failed, name, error);
        }
        const std::optional<JournalRecord> record = decodeJournal(text);
        // A text that does not decode names no deck, so it is removed when acting and passed over
        // when only asking.
        if (!record) {
            if (!act) {
                return {};
            }
            const int error = removeJournal(folder, name, journal.get());
            return outcome(error == 0 ? Kind::Discarded : Kind::Failed, name, error);
        }
        // A journal for another deck stays where it is, for that deck's own recovery.
        if (record->device != static_cast<uint64_t>(deck.st_dev) ||
            record->inode != static_cast<uint64_t>(deck.st_ino) || !aNameLeadsToTheDeck(*record)) {
            return {};
        }
        backupPath = record->backupPath;
        if (!act) {
            return outcome(Kind::Pending, name);
        }
        int error = 0;
        const DeckState state = deckStateOf(deckFd, *record, error);
        if (error != 0) {
            return outcome(Kind::Failed, name, error);
        }
        // Only a torn deck is written to. One that is whole already is just synced: its bytes may
        // so far be in memory alone, and removing the journal before they reach the disk would
        // lose the means to repair a later tear.
        if (state == DeckState::Torn) {
            const JournalRecovery restored = restore(*record, name);
            if (restored.kind != Kind::Restored) {
                return restored;
            }
        } else if (state != DeckState::Other && ::fsync(deckFd) != 0) {
            return outcome(Kind::Failed, name, errno);
        }
        // The deck is right and synced, or not ours to touch: the journal goes.
        if (const int removeError = removeJournal(folder, name, journal.get())) {
            return outcome(Kind::Failed, name, removeError);
        }
        return outcome(state == DeckState::Repaired   ? Kind::Completed
                       : state == DeckState::Original ? Kind::Unchanged
                       : state == DeckState::Torn     ? Kind::Restored
                                                      : Kind::LeftAlone,
                       name);
    }

    // An inode number is reused once its file is gone: the journal's deck is
    // this one only while a name the run knew still leads to it.
    bool aNameLeadsToTheDeck(const JournalRecord& record) const {
        // stat follows links, so a recorded name that is a link to the deck counts too.
        for (const std::string& name : record.names) {
            struct stat named {};
            if (::stat(name.c_str(), &named) == 0 && named.st_dev == deck.st_dev && named.st_ino == deck.st_ino) {
                return true;
            }
        }
        return false;
    }

    // The backup, copied into a private file while it is hashed: what is
    // written back is what was checked, whatever happens to the backup.
    JournalRecovery restore(const JournalRecord& record, const std::string& name) {
        const Folder backupFolder(folderPart(record.backupPath));
        FileDescriptor backup(::openat(backupFolder.get(), fileNamePart(record.backupPath).c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat backupInfo {};
        if (backupFolder.getError() != 0 || !backup.isOpen() || ::fstat(backup.get(), &backupInfo) != 0 ||
            !S_ISREG(backupInfo.st_mode)) {
            return outcome(Kind::BackupMissing, name);
        }
        // This file is never linked or renamed, so the private copy goes away when restore
        // returns.
        NewFile copy(folder, JOURNAL_OWNER, 0600);
        if (copy.getError() != 0) {
            return outcome(Kind::Failed, name, copy.getError());
        }
        std::vector<char> buffer(CHUNK);
        Sha256 hash;
        uint64_t size = 0;
        for (;;) {
            size_t got = 0;
            if (const int error = readAt(backup.get(), buffer.data(), buffer.size(), static_cast<off_t>(size), got)) {
                return outcome(Kind::Failed, name, error);
            }
            if (got == 0) {
                break;
            }
            hash.update(buffer.data(), got);
            if (const int error = writeAll(copy.get(), buffer.data(), got)) {
                return outcome(Kind::Failed, name, error);
            }
            size += got;
            // A backup longer than the original can no longer match. Reading stops, and the size
            // alone makes the comparison below fail.
            if (size > record.original.whole.size) {
                break;
            }
        }
        // A backup with other contents is treated like a missing one: the deck is not touched and
        // the journal stays.
        if (!(Fingerprint{size, hash.finish()} == record.original.whole)) {
            return outcome(Kind::BackupMissing, name);
        }
        struct stat before {};
        // This status is the baseline for the check that overwriteHeaderLast makes right before
        // its first write. If the deck changes in between, the overwrite ends with ESTALE and the
        // outcome is Failed.
        if (::fstat(deckFd, &before) != 0) {
            return outcome(Kind::Failed, name, errno);
        }
        reachStep(step, "restore-begins");
        // The deck as it was classified, to the nanosecond, or nothing is written.
        const auto unchanged = [&] {
            struct stat now {};
            return ::fstat(deckFd, &now) == 0 && sameStatus(now, before);
        };
        // The restore can be cut short as well. The journal is still in place then, and the
        // ordered writes leave old blocks, new blocks or a zeroed header, which the next run can
        // again classify as Torn.
        const CopyResult written = overwriteHeaderLast(copy.get(), deckFd, step, unchanged);
        if (!written.ok()) {
            return outcome(Kind::Failed, name, written.error);
        }
        // The time is put back after the bytes because writing them changes it.
        const struct timespec modified = {static_cast<time_t>(record.modifiedSeconds),
                                          static_cast<long>(record.modifiedNanoseconds)};
        if (const int error = restoreModificationTime(deckFd, modified)) {
            return outcome(Kind::Failed, name, error);
        }
        // overwriteHeaderLast did its last sync before the time was set, so the time needs one of
        // its own.
        if (::fsync(deckFd) != 0) {
            return outcome(Kind::Failed, name, errno);
        }
        return outcome(Kind::Restored, name);
    }

    const Folder& folder;
    int deckFd;
    bool act;
    const StepHook& step;
    struct stat deck {};
    std::string backupPath;
};

}  // namespace

// Uses the same loop as filePrintsOf and ignores the blocks, so both give the same size and digest
// for the same bytes.
int fingerprintOf(int fd, Fingerprint& fingerprint) {
    return forEachBlock(fd, fingerprint, [](size_t, const char*, size_t) {});
}

// After an error the list holds only the blocks read so far and must not be used.
int filePrintsOf(int fd, FilePrints& prints) {
    prints.blocks.clear();
    return forEachBlock(fd, prints.whole, [&](size_t, const char* data, size_t length) {
        prints.blocks.push_back(blockDigestOf(data, length));
    });
}

// decodeJournal takes the lines between the header and the check line in any order, but a new key
// has to be added there too, since it rejects keys it does not know.
std::string encodeJournal(const JournalRecord& record) {
    std::string text = HEADER;
    text += "folder " + hexOf(record.folder) + "\n";
    for (const std::string& name : record.names) {
        text += "name " + hexOf(name) + "\n";
    }
    text += "inode " + std::to_string(record.device) + " " + std::to_string(record.inode) + "\n";
    text += "backup " + hexOf(record.backupPath) + "\n";
    text += "modified " + std::to_string(record.modifiedSeconds) + " " + std::to_string(record.modifiedNanoseconds) +
            "\n";
    text += "original " + printsText(record.original) + "\n";
    text += "repaired " + printsText(record.repaired) + "\n";
    // Hashes the text as it stands, so each other line has to be added before this one.
    text += CHECK_KEY + Sha256::toHex(Sha256::of(text)) + "\n";
    return text;
}

// Accepts a text whole or not at all: a wrong checksum, an unknown key, a bad value or a field too
// many gives nullopt, never a partly filled record.
std::optional<JournalRecord> decodeJournal(const std::string& text) {
    const std::optional<std::string> body = checkedBody(text, HEADER);
    if (!body) {
        return std::nullopt;
    }
    std::istringstream lines(*body);
    JournalRecord record;
    std::string line;
    // Counts the accepted lines other than name lines. encodeJournal writes six of them: folder,
    // inode, backup, modified, original and repaired.
    int seen = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        fields >> key;
        bool ok = false;
        if (key == "folder" || key == "name" || key == "backup") {
            std::optional<std::string> path;
            ok = static_cast<bool>(fields >> value) && (path = bytesOfHex(value)) && isFullPath(*path);
            if (ok) {
                if (key == "name") {
                    record.names.push_back(*path);
                } else {
                    (key == "folder" ? record.folder : record.backupPath) = *path;
                    ++seen;
                }
            }
        } else if (key == "inode" || key == "modified") {
            std::string second;
            const bool read = static_cast<bool>(fields >> value >> second);
            const std::optional<uint64_t> a = read ? numberOf(value) : std::nullopt;
            const std::optional<uint64_t> b = read ? numberOf(second) : std::nullopt;
            // futimens refuses nanoseconds of a full second or more, so such a time is turned down
            // here and not in the middle of a restore.
            ok = a && b && (key == "inode" || *b < 1000000000);
            if (ok) {
                if (key == "inode") {
                    record.device = *a;
                    record.inode = *b;
                } else {
                    record.modifiedSeconds = static_cast<int64_t>(*a);
                    record.modifiedNanoseconds = static_cast<int64_t>(*b);
                }
                ++seen;
            }
        } else if (key == "original" || key == "repaired") {
            ok = readPrints(fields, key == "original" ? record.original : record.repaired);
            seen += ok ? 1 : 0;
        }
        // A further read that succeeds means the line has a field too many.
        if (!ok || !(fields >> value).fail()) {
            return std::nullopt;
        }
    }
    // A record without names would be useless, since aNameLeadsToTheDeck could not match it to any
    // deck.
    if (seen != 6 || record.names.empty()) {
        return std::nullopt;
    }
    return record;
}

// Writes the text, syncs the file, links it and syncs the folder, in that order. The journal name
// appears only once the contents are on disk, so it never leads to a half-written text. After a
// failure, error holds the reason and name is empty.
RollbackJournal::RollbackJournal(const Folder& stateFolder, const JournalRecord& record)
    : folder(stateFolder), file(stateFolder, JOURNAL_OWNER, 0600) {
    error = file.getError();
    if (error != 0) {
        return;
    }
    const std::string text = encodeJournal(record);
    error = writeAll(file.get(), text.data(), text.size());
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    // EEXIST means that the random name is taken and another is tried, up to 100 times. Any other
    // failure ends the loop.
    for (int attempt = 0; error == 0 && name.empty() && attempt < 100; ++attempt) {
        std::string candidate = randomHiddenName(JOURNAL_OWNER, JOURNAL_TAG);
        const int linkError = file.linkAs(candidate);
        if (linkError == 0) {
            name = std::move(candidate);
        } else if (linkError != EEXIST) {
            error = linkError;
        }
    }
    if (error == 0 && name.empty()) {
        error = EEXIST;
    }
    // Until the folder is synced a power cut could still lose the new entry, so after a failed
    // sync the journal is withdrawn and the error reported.
    if (error == 0 && (error = folder.sync()) != 0) {
        ::unlinkat(folder.get(), name.c_str(), 0);
        name.clear();
    }
}

// Gives 0 when there is no name to remove. The name is forgotten even if the removal fails, so a
// second call does nothing.
int RollbackJournal::remove() {
    if (name.empty()) {
        return 0;
    }
    const int error = removeJournal(folder, name, file.get());
    name.clear();
    return error;
}

// The function is noexcept, so running out of memory has to be caught here and is reported as
// Failed with ENOMEM.
JournalRecovery recoverFromJournal(const Folder& stateFolder, int deckFd, bool act, const StepHook& step) noexcept {
    try {
        return Recovery(stateFolder, deckFd, act, step).run();
    } catch (const std::bad_alloc&) {
        JournalRecovery failed;
        failed.kind = Kind::Failed;
        failed.error = ENOMEM;
        return failed;
    }
}

// Gives the device and inode of each recorded deck, and of its backup if that still exists. Unlike
// settle it does not ask for the in-use mark, so the journals of live runs count as well. A
// journal that cannot be read or decoded is skipped.
std::vector<FileIdentity> filesNamedByJournals(const Folder& stateFolder) {
    std::vector<FileIdentity> named;
    if (stateFolder.getError() != 0) {
        return named;
    }
    for (const std::string& name : namesInFolder(stateFolder.get(), [](const std::string& entry) {
             return isRandomHiddenName(entry, JOURNAL_OWNER, JOURNAL_TAG);
         })) {
        FileDescriptor journal(
            ::openat(stateFolder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        std::string text;
        if (!journal.isOpen() || ::fstat(journal.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || info.st_size > JOURNAL_MAX_BYTES ||
            readWhole(journal.get(), info.st_size, text) != 0) {
            continue;
        }
        if (const std::optional<JournalRecord> record = decodeJournal(text)) {
            named.push_back({record->device, record->inode});
            struct stat backup {};
            // lstat looks at the entry itself, in keeping with restore, which does not open a
            // backup that is a link.
            if (::lstat(record->backupPath.c_str(), &backup) == 0) {
                named.push_back({static_cast<uint64_t>(backup.st_dev), static_cast<uint64_t>(backup.st_ino)});
            }
        }
    }
    return named;
}

// Lists journals in the older format, which lie in the deck's own folder under hidden names made
// from the deck's name. Nothing is restored or removed here. An entry whose text cannot be read or
// fails its check is listed all the same, without a backup name.
std::vector<OldJournal> oldJournalsBeside(const std::string& deckPath) {
    std::vector<OldJournal> found;
    const Folder folder(folderPart(deckPath));
    if (folder.getError() != 0) {
        return found;
    }
    const std::string deckName = fileNamePart(deckPath);
    for (const std::string& name : namesInFolder(folder.get(), [&](const std::string& entry) {
             return isRandomHiddenName(entry, deckName, JOURNAL_TAG);
         })) {
        OldJournal journal{name, {}};
        // Only read for the backup's name: whoever wrote it, it is only named.
        FileDescriptor fd(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        std::string text;
        if (fd.isOpen() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_size <= OLD_JOURNAL_MAX_BYTES && readWhole(fd.get(), info.st_size, text) == 0) {
            if (const std::optional<std::string> body = checkedBody(text, OLD_HEADER)) {
                std::istringstream lines(*body);
                std::string line;
                while (std::getline(lines, line)) {
                    std::istringstream fields(line);
                    std::string key;
                    std::string value;
                    std::optional<std::string> backup;
                    // Lines with other keys are passed over. The bare-name test keeps a recorded
                    // path from pointing outside the folder.
                    if (fields >> key >> value && key == "backup" && (backup = bytesOfHex(value)) &&
                        isBareName(*backup)) {
                        journal.backupName = *backup;
                    }
                }
            }
        }
        found.push_back(std::move(journal));
    }
    return found;
}

}  // namespace trimora
