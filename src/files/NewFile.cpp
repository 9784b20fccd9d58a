/*
 * Creates a file with no name, or under a random hidden one, and gives it its final name only on
 * request: by a link that refuses an existing name, or by a rename that replaces it. Names are
 * resolved against the folder's descriptor, so the work stays in that folder even if its path is
 * renamed; NewFile keeps just the descriptor's number, so the Folder must outlive it. An empty
 * hiddenName means there is no name to clean up, and the destructor unlinks any other. The sweep
 * finds leftovers by rebuilding the same name pattern.
 */
#include "files/NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "io/StaleFiles.h"

namespace trimora {

namespace {

// Names are both made and recognised with this length and ALPHABET, so after a change to either,
// leftovers of earlier runs may no longer match.
constexpr size_t RANDOM_LENGTH = 16;
constexpr size_t NAME_MAX_BYTES = 255;
constexpr int NAME_ATTEMPTS = 100;
constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The owner's name cut to at most `room` bytes, never inside a UTF-8
// sequence, so the hidden name stays as readable as the owner's.
std::string shortened(const std::string& ownerName, size_t room) {
    if (ownerName.size() <= room) {
        return ownerName;
    }
    size_t end = room;
    // The byte at end is the first one dropped; if it continues a sequence, the cut would split a
    // character. For "aé" (61 C3 A9) and room 2, A9 moves end back to 1, and "a" is left.
    while (end > 0 && (static_cast<unsigned char>(ownerName[end]) & 0xC0) == 0x80) {
        --end;
    }
    return ownerName.substr(0, end);
}

std::string hiddenPrefix(const std::string& ownerName, const std::string& tag, size_t nameMax) {
    // The dot, the tag and the random part always fit first. With a limit of 255 and a tag of 5
    // bytes, fixed is 22 and the owner's name gets 233. The comparison below keeps the unsigned
    // subtraction from wrapping when nothing is left.
    const size_t fixed = 1 + tag.size() + RANDOM_LENGTH;
    return "." + shortened(ownerName, fixed < nameMax ? nameMax - fixed : 0) + tag;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Renames without replacing, on file systems without hard links (FAT).
int renameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL is the answer of a file system that does not know the flag; other errors, EEXIST
    // included, are final. The fallback looks without following links, so a dangling link counts
    // as an existing name too.
    if (errno != EINVAL) {
        return errno;
    }
    struct stat existing {};
    if (::fstatat(folder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

// Only these errors send linkAs on to the rename; the rest, such as EEXIST, go back to its caller.
bool lacksHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == EMLINK; }

}  // namespace

// fpathconf gives -1 both on failure and for no limit; either way, and for larger limits, 255 is
// used.
size_t nameLimitOf(int folder) {
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 && static_cast<size_t>(limit) < NAME_MAX_BYTES ? static_cast<size_t>(limit) : NAME_MAX_BYTES;
}

std::string randomHiddenName(const std::string& ownerName, const std::string& tag, size_t nameMax) {
    std::random_device seed;
    std::mt19937_64 generator((static_cast<uint64_t>(seed()) << 32) ^ seed());
    // The bounds are inclusive and sizeof counts the closing zero: 63 - 2 = 61 is the index of the
    // last of 62 characters.
    std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 2);
    std::string name = hiddenPrefix(ownerName, tag, nameMax);
    for (size_t i = 0; i < RANDOM_LENGTH; ++i) {
        name += ALPHABET[pick(generator)];
    }
    return name;
}

bool isRandomHiddenName(const std::string& entry, const std::string& ownerName, const std::string& tag,
                        size_t nameMax) {
    // The owner's name is cut according to nameMax, so this must be the limit the name was made
    // with, or long names will not match.
    const std::string prefix = hiddenPrefix(ownerName, tag, nameMax);
    if (entry.size() != prefix.size() + RANDOM_LENGTH || entry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return entry.find_first_not_of(ALPHABET, prefix.size()) == std::string::npos;
}

Folder::Folder(const std::string& path)
    : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A folder we may write but not list still takes new names; it only
    // cannot be synced or swept.
    if (!fd.isOpen() && errno == EACCES) {
        fd = FileDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.isOpen()) {
        error = errno;
    }
}

Folder::Folder(FileDescriptor opened, int openError) : fd(std::move(opened)), error(fd.isOpen() ? 0 : openError) {
    // A folder without a descriptor must not report 0, since callers test error alone.
    if (!fd.isOpen() && error == 0) {
        error = EBADF;
    }
}

// Errors saying that this folder cannot be synced count as success, while a real failure such as
// EIO is returned.
int Folder::sync() const {
    if (!fd.isOpen() || ::fsync(fd.get()) == 0) {
        return 0;
    }
    // EBADF: a folder opened only as a path (we may write it, not read it).
    return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EBADF ? 0 : errno;
}

NewFile::NewFile(const Folder& folder, const std::string& ownerName, mode_t mode)
    : folder(folder.get()), ownerName(ownerName) {
    if (folder.getError() != 0) {
        error = folder.getError();
        return;
    }
    file = FileDescriptor(::openat(this->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    // Naming an unnamed file goes through /proc; without it, or without
    // O_TMPFILE in this file system, the file is made under its hidden name.
    if (file.isOpen() && ::access(procPath(file.get()).c_str(), F_OK) == 0) {
        // The mark is set while the file has no name, so a sweep cannot meet it unmarked once it
        // is linked.
        error = markInUse(file.get()) ? 0 : errno;
        return;
    }
    const int unnamedError = file.isOpen() ? 0 : errno;
    file = FileDescriptor();
    // The listed errors mean that unnamed files are not supported here. Others, such as ENOSPC,
    // would stop a named file as well and are returned.
    if (unnamedError != 0 && unnamedError != EOPNOTSUPP && unnamedError != EISDIR && unnamedError != EINVAL) {
        error = unnamedError;
        return;
    }
    error = makeNamed(mode);
}

// Takes over a file that has no name yet, so hiddenName stays empty and linkAs reaches it through
// /proc. Opening its /proc entry gives a second open file description of the same inode, which
// needs no name; the first is replaced only once that has worked.
NewFile::NewFile(const Folder& folder, const std::string& ownerName, FileDescriptor unnamed)
    : folder(folder.get()), ownerName(ownerName), file(std::move(unnamed)) {
    error = folder.getError() != 0 ? folder.getError() : file.isOpen() ? 0 : EBADF;
    if (error != 0) {
        return;
    }
    // The mark needs a descriptor open for writing; the file is ours.
    FileDescriptor writable(::open(procPath(file.get()).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!writable.isOpen()) {
        error = errno;
        return;
    }
    file = std::move(writable);
    if (!markInUse(file.get())) {
        error = errno;
    }
}

int NewFile::makeNamed(mode_t mode) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = randomHiddenName(ownerName, NEW_FILE_TAG, nameLimitOf(folder));
        file = FileDescriptor(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!file.isOpen()) {
            if (errno != EEXIST) {
                return errno;
            }
            continue;
        }
        // Another run's sweep may take the name between its creation and
        // our mark: then the sweep removes it, and we try another.
        if (!markInUse(file.get())) {
            if (!isLockConflict(errno)) {
                return errno;
            }
            continue;
        }
        // The mark can also succeed on a file whose name a sweep has just removed, so the name is
        // recorded only after this check.
        if (stillNames(folder, name, file.get())) {
            hiddenName = std::move(name);
            return 0;
        }
    }
    return EEXIST;
}

NewFile::~NewFile() {
    // After a successful linkAs or renameOver this is empty and the finished file stays. A file
    // that never had a name vanishes with its last descriptor.
    if (!hiddenName.empty()) {
        ::unlinkat(folder, hiddenName.c_str(), 0);
    }
}

// Fails with EEXIST rather than replace a name it finds. The /proc entry of an unnamed file is a
// link, which AT_SYMLINK_FOLLOW follows to the inode itself. A hidden file gets its second name
// before it loses the first, so it is never without one.
int NewFile::linkAs(const std::string& name) {
    if (hiddenName.empty()) {
        return ::linkat(AT_FDCWD, procPath(file.get()).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                                           : errno;
    }
    if (::linkat(folder, hiddenName.c_str(), folder, name.c_str(), 0) != 0) {
        if (!lacksHardLinks(errno)) {
            return errno;
        }
        if (const int error = renameWithoutReplacing(folder, hiddenName, name)) {
            return error;
        }
        // The rename used up the hidden name, so there is nothing left to unlink.
        hiddenName.clear();
        return 0;
    }
    ::unlinkat(folder, hiddenName.c_str(), 0);
    hiddenName.clear();
    return 0;
}

// Returns 0 at once when the file already has a hidden name. Otherwise linkAs supplies one, with a
// fresh random name after each EEXIST.
int NewFile::nameHidden() {
    for (int attempt = 0; attempt < NAME_ATTEMPTS && hiddenName.empty(); ++attempt) {
        std::string name = randomHiddenName(ownerName, NEW_FILE_TAG, nameLimitOf(folder));
        if (const int error = linkAs(name)) {
            if (error != EEXIST) {
                return error;
            }
            continue;
        }
        hiddenName = std::move(name);
    }
    return hiddenName.empty() ? EEXIST : 0;
}

// A rename needs a name to start from, which an unnamed file lacks. If it fails, name is left as
// it was and hiddenName stays set for the destructor.
int NewFile::renameOver(const std::string& name) {
    if (const int error = nameHidden()) {
        return error;
    }
    if (::renameat(folder, hiddenName.c_str(), folder, name.c_str()) != 0) {
        return errno;
    }
    hiddenName.clear();
    return 0;
}

void sweepLeftovers(const Folder& folder, const std::string& ownerName,
                    const std::function<bool(const struct stat& file)>& spare) {
    if (folder.getError() != 0) {
        return;
    }
    const size_t nameMax = nameLimitOf(folder.get());
    // The pattern is tested first, so spare is asked only about names of ours. It sees the status
    // of the entry itself, not of a link's target; an entry whose status cannot be read is not
    // spared.
    sweepStaleFiles(folder.get(), [&](const std::string& name) {
        struct stat info {};
        return isRandomHiddenName(name, ownerName, NEW_FILE_TAG, nameMax) &&
               (!spare || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !spare(info));
    });
}

}  // namespace trimora
