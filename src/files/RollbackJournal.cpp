#include "files/RollbackJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <sstream>
#include <vector>

#include "io/FileDescriptor.h"
#include "io/StaleFiles.h"
#include "files/FileCopy.h"
#include "files/PathText.h"

namespace trimora {

namespace {

constexpr char HEADER[] = "trimora rollback journal 1\n";
constexpr char CHECK_KEY[] = "check ";
constexpr size_t CHUNK = 256 * 1024;
// Two names of at most 255 bytes in hex and four digests fit many times.
constexpr off_t JOURNAL_MAX_BYTES = 16 * 1024;
constexpr int KEPT_NAMES = 10;

std::string hexOf(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 15];
    }
    return hex;
}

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

bool isBareName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string fingerprintText(const Fingerprint& print) {
    return std::to_string(print.size) + " " + Sha256::toHex(print.digest);
}

bool readFingerprint(std::istringstream& line, Fingerprint& print) {
    std::string size;
    std::string digest;
    if (!(line >> size >> digest) || size.empty() || size.size() > 20 ||
        size.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::optional<std::string> bytes = bytesOfHex(digest);
    if (!bytes || bytes->size() != print.digest.size()) {
        return false;
    }
    print.size = std::stoull(size);
    std::copy(bytes->begin(), bytes->end(), print.digest.begin());
    return true;
}

int readAt(int fd, char* data, size_t size, off_t offset, size_t& got) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, size, offset);
        if (n >= 0) {
            got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Copies all of `from` over `to` from offset 0, cuts `to` to that length and
// syncs it. With a step hook, piece by piece (see copyRest in FileCopy).
int copyOver(int from, int to, const StepHook& step) {
    std::vector<char> buffer(CHUNK);
    if (::lseek(from, 0, SEEK_SET) < 0 || ::lseek(to, 0, SEEK_SET) < 0) {
        return errno;
    }
    if (!step) {
        if (const int error = copyAll(from, to, buffer)) {
            return error;
        }
    } else {
        for (;;) {
            const ssize_t got = ::read(from, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return errno;
            }
            if (got == 0) {
                break;
            }
            if (const int error = writeAll(to, buffer.data(), static_cast<size_t>(got))) {
                return error;
            }
            reachStep(step, "chunk-copied");
        }
    }
    const off_t written = ::lseek(to, 0, SEEK_CUR);
    if (written < 0 || ::ftruncate(to, written) != 0) {
        return errno;
    }
    return ::fsync(to) == 0 ? 0 : errno;
}

std::string keptCandidate(const std::string& deckName, int index) {
    const std::string suffix = index == 0 ? " (Interrupted)" : " (Interrupted " + std::to_string(index) + ")";
    const size_t dot = deckName.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return deckName + suffix;
    }
    return deckName.substr(0, dot) + suffix + deckName.substr(dot);
}

// Keeps the deck's current bytes as a new private file beside it; the
// name given, or an error.
int keepCurrentBytes(const Folder& folder, const std::string& deckName, int deckFd, std::string& keptName) {
    NewFile kept(folder, deckName, 0600);
    if (kept.getError() != 0) {
        return kept.getError();
    }
    if (const int error = copyOver(deckFd, kept.get(), StepHook())) {
        return error;
    }
    for (int i = 0; i < KEPT_NAMES; ++i) {
        const std::string name = keptCandidate(deckName, i);
        const int error = kept.linkAs(name);
        if (error == 0) {
            keptName = name;
            return folder.sync();
        }
        if (error != EEXIST) {
            return error;
        }
    }
    return EEXIST;
}

using Kind = JournalRecovery::Kind;

// The journal checks that need no file but the journal itself.
bool isTrustworthyFile(const struct stat& journal, const struct stat& deck) {
    return S_ISREG(journal.st_mode) && journal.st_nlink == 1 && journal.st_dev == deck.st_dev &&
           (journal.st_uid == ::geteuid() || journal.st_uid == deck.st_uid) && (journal.st_mode & 022) == 0 &&
           journal.st_size <= JOURNAL_MAX_BYTES;
}

int readJournal(int fd, off_t size, std::string& text) {
    text.assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        size_t got = 0;
        if (const int error = readAt(fd, text.data() + done, text.size() - done, static_cast<off_t>(done), got)) {
            return error;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    text.resize(done);
    return 0;
}

// Removes the journal (if the name still holds it) and syncs the folder.
int removeJournal(const Folder& folder, const std::string& name, int fd) {
    if (stillNames(folder.get(), name, fd) && ::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        return errno;
    }
    return folder.sync();
}

class Recovery {
public:
    Recovery(int deckFd, const std::string& deckPath, bool act, const StepHook& step)
        : deckFd(deckFd), deckName(fileNamePart(deckPath)), folder(folderPart(deckPath)), act(act), step(step) {}

    JournalRecovery run() {
        if (folder.getError() != 0 || ::fstat(deckFd, &deck) != 0) {
            return {};
        }
        const std::vector<std::string> journals = namesInFolder(
            folder.get(), [&](const std::string& name) { return isRandomHiddenName(name, deckName, JOURNAL_TAG); });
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
        result.backupName = backupName;
        result.keptName = keptName;
        result.error = error;
        return result;
    }

    JournalRecovery settle(const std::string& name) {
        FileDescriptor journal(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!journal.isOpen()) {
            return outcome(errno == ENOENT ? Kind::None : Kind::Untrusted, name);
        }
        struct stat info {};
        if (::fstat(journal.get(), &info) != 0 || !isTrustworthyFile(info, deck)) {
            return outcome(Kind::Untrusted, name);
        }
        if (isMarkedInUse(journal.get())) {
            return outcome(Kind::None, name);  // a live run's, of another deck with a name much like ours
        }
        std::string text;
        if (const int error = readJournal(journal.get(), info.st_size, text)) {
            return outcome(Kind::Failed, name, error);
        }
        const std::optional<JournalRecord> record = decodeJournal(text);
        if (!record) {
            if (!act) {
                return outcome(Kind::Pending, name);
            }
            const int error = removeJournal(folder, name, journal.get());
            return outcome(error == 0 ? Kind::Discarded : Kind::Failed, name, error);
        }
        if (record->deckName != deckName) {
            // Another deck whose shortened name is ours; its own runs see to it.
            return outcome(isRandomHiddenName(name, record->deckName, JOURNAL_TAG) ? Kind::None : Kind::Untrusted,
                           name);
        }
        backupName = record->backupName;
        if (!namesDeck()) {
            return outcome(Kind::Untrusted, name);
        }
        FileDescriptor backup(::openat(folder.get(), backupName.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!backup.isOpen()) {
            return outcome(errno == ENOENT ? Kind::BackupMissing : Kind::Untrusted, name);
        }
        struct stat backupInfo {};
        if (::fstat(backup.get(), &backupInfo) != 0 || !S_ISREG(backupInfo.st_mode) ||
            backupInfo.st_dev != deck.st_dev || backupInfo.st_ino == deck.st_ino) {
            return outcome(Kind::Untrusted, name);
        }
        Fingerprint backupPrint;
        if (const int error = fingerprintOf(backup.get(), backupPrint)) {
            return outcome(Kind::Failed, name, error);
        }
        if (!(backupPrint == record->original)) {
            return outcome(Kind::Untrusted, name);
        }
        if (!act) {
            return outcome(Kind::Pending, name);
        }
        return finish(*record, name, journal.get(), backup.get());
    }

    // Whether the journal's deck name leads, without links, to the deck.
    bool namesDeck() const {
        struct stat named {};
        return ::fstatat(folder.get(), deckName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(named.st_mode) && named.st_dev == deck.st_dev && named.st_ino == deck.st_ino;
    }

    JournalRecovery finish(const JournalRecord& record, const std::string& name, int journal, int backup) {
        Fingerprint current;
        if (const int error = fingerprintOf(deckFd, current)) {
            return outcome(Kind::Failed, name, error);
        }
        Kind kind = Kind::Restored;
        if (current == record.repaired) {
            kind = Kind::Completed;
        } else if (current == record.original) {
            kind = Kind::Unchanged;
        }
        if (kind == Kind::Restored) {
            if (const int error = keepCurrentBytes(folder, deckName, deckFd, keptName)) {
                return outcome(Kind::Failed, name, error);
            }
            reachStep(step, "found-bytes-kept");
            if (const int error = copyOver(backup, deckFd, step)) {
                return outcome(Kind::Failed, name, error);
            }
        } else if (::fsync(deckFd) != 0) {
            return outcome(Kind::Failed, name, errno);
        }
        // The deck is right and synced: only now may the journal go.
        if (const int error = removeJournal(folder, name, journal)) {
            return outcome(Kind::Failed, name, error);
        }
        return outcome(kind, name);
    }

    int deckFd;
    std::string deckName;
    Folder folder;
    bool act;
    const StepHook& step;
    struct stat deck {};
    std::string backupName;
    std::string keptName;
};

}  // namespace

int fingerprintOf(int fd, Fingerprint& fingerprint) {
    std::vector<char> buffer(CHUNK);
    Sha256 hash;
    uint64_t size = 0;
    for (;;) {
        size_t got = 0;
        if (const int error = readAt(fd, buffer.data(), buffer.size(), static_cast<off_t>(size), got)) {
            return error;
        }
        if (got == 0) {
            break;
        }
        hash.update(buffer.data(), got);
        size += got;
    }
    fingerprint.size = size;
    fingerprint.digest = hash.finish();
    return 0;
}

std::string encodeJournal(const JournalRecord& record) {
    std::string text = HEADER;
    text += "deck " + hexOf(record.deckName) + "\n";
    text += "backup " + hexOf(record.backupName) + "\n";
    text += "original " + fingerprintText(record.original) + "\n";
    text += "repaired " + fingerprintText(record.repaired) + "\n";
    text += CHECK_KEY + Sha256::toHex(Sha256::of(text)) + "\n";
    return text;
}

std::optional<JournalRecord> decodeJournal(const std::string& text) {
    const size_t check = text.rfind(std::string("\n") + CHECK_KEY);
    if (check == std::string::npos) {
        return std::nullopt;
    }
    const std::string body = text.substr(0, check + 1);
    if (text.substr(check + 1) != CHECK_KEY + Sha256::toHex(Sha256::of(body)) + "\n" ||
        body.compare(0, sizeof HEADER - 1, HEADER) != 0) {
        return std::nullopt;
    }
    std::istringstream lines(body.substr(sizeof HEADER - 1));
    JournalRecord record;
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        fields >> key;
        bool ok = false;
        if (key == "deck" || key == "backup") {
            std::optional<std::string> name;
            ok = static_cast<bool>(fields >> value) && (name = bytesOfHex(value)) && isBareName(*name);
            if (ok) {
                (key == "deck" ? record.deckName : record.backupName) = *name;
            }
        } else if (key == "original" || key == "repaired") {
            ok = readFingerprint(fields, key == "original" ? record.original : record.repaired);
        }
        if (!ok || !(fields >> value).fail()) {
            return std::nullopt;
        }
        ++seen;
    }
    if (seen != 4 || record.deckName.empty() || record.backupName.empty() || record.deckName == record.backupName) {
        return std::nullopt;
    }
    return record;
}

RollbackJournal::RollbackJournal(const Folder& folder, const JournalRecord& record)
    : folder(folder), file(folder, record.deckName, 0600) {
    error = file.getError();
    if (error != 0) {
        return;
    }
    const std::string text = encodeJournal(record);
    error = writeAll(file.get(), text.data(), text.size());
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    for (int attempt = 0; error == 0 && name.empty() && attempt < 100; ++attempt) {
        std::string candidate = randomHiddenName(record.deckName, JOURNAL_TAG);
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
    if (error == 0 && (error = folder.sync()) != 0) {
        ::unlinkat(folder.get(), name.c_str(), 0);
        name.clear();
    }
}

int RollbackJournal::remove() {
    if (name.empty()) {
        return 0;
    }
    const int error = removeJournal(folder, name, file.get());
    name.clear();
    return error;
}

JournalRecovery recoverFromJournal(int deckFd, const std::string& deckPath, bool act,
                                   const StepHook& step) noexcept {
    try {
        return Recovery(deckFd, deckPath, act, step).run();
    } catch (const std::bad_alloc&) {
        JournalRecovery failed;
        failed.kind = Kind::Failed;
        failed.error = ENOMEM;
        return failed;
    }
}

}  // namespace trimora
