#include "files/UnlockedReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "files/LockedDeck.h"
#include "files/PathText.h"
#include "files/ShareLeftovers.h"
#include "io/FileDescriptor.h"

namespace trimora {

namespace {

constexpr size_t COPY_CHUNK = 256 * 1024;
constexpr int NAME_ATTEMPTS = 20;

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A sync the file system cannot do is not a failure: its close reports
// what did not reach the server.
int syncIfPossible(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EROFS) {
        return 0;
    }
    return errno;
}

int copyFromStart(int from, int to, const StepHook& step) {
    std::vector<char> buffer(COPY_CHUNK);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        if (const int error = writeAll(to, buffer.data(), static_cast<size_t>(got))) {
            return error;
        }
        offset += got;
        reachStep(step, "chunk-copied");
    }
}

// A file being written beside the deck under a hidden name. Until kept, it
// is removed when the object goes, after its descriptor is closed (some
// servers refuse to remove an open file).
class ShareFile {
public:
    ShareFile(std::string folder, const std::string& ownerName) : folder(std::move(folder)) {
        for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
            name = shareHiddenName(ownerName);
            // Write-only: some shares refuse to open a file for both.
            file = FileDescriptor(::open(path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
            if (file.isOpen()) {
                error = 0;
                return;
            }
            error = errno;
            if (error != EEXIST) {
                break;
            }
        }
        name.clear();
    }
    ~ShareFile() { discard(); }
    ShareFile(const ShareFile&) = delete;
    ShareFile& operator=(const ShareFile&) = delete;

    int getError() const { return error; }
    int get() const { return file.get(); }
    std::string path() const { return folder + "/" + name; }

    // Closes the file: its bytes are then on the server, or the error says why not.
    int close() { return file.isOpen() ? file.close() : 0; }

    // Gives the file `target` without replacing an existing one.
    int nameAs(const std::string& target) {
        if (::renameat2(AT_FDCWD, path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) {
                return errno;
            }
            // FUSE file systems without the flag: look, then rename. A name
            // made in between by another program is then replaced, as with
            // any program that saves on such a share.
            struct stat existing {};
            if (::lstat(target.c_str(), &existing) == 0) {
                return EEXIST;
            }
            if (::rename(path().c_str(), target.c_str()) != 0) {
                return errno;
            }
        }
        name.clear();
        return 0;
    }

    int renameOver(const std::string& target) {
        if (::rename(path().c_str(), target.c_str()) != 0) {
            return errno;
        }
        name.clear();
        return 0;
    }

    // 0, or why the hidden file could not be removed.
    int discard() {
        if (name.empty()) {
            return 0;
        }
        close();
        const int result = ::unlink(path().c_str()) == 0 || errno == ENOENT ? 0 : errno;
        if (result == 0) {
            name.clear();
        }
        return result;
    }

private:
    std::string folder;
    std::string name;
    FileDescriptor file;
    int error = 0;
};

// Writes `from` (read from its start) into a new hidden file beside the
// target and closes it, checking that every byte arrived.
int writeAndClose(int from, off_t size, mode_t mode, ShareFile& file, const struct timespec* times,
                  const StepHook& step) {
    if (file.getError() != 0) {
        return file.getError();
    }
    // The deck's permission bits, where the share keeps any: many decide
    // them on their own and refuse the change.
    [[maybe_unused]] const int modeSet = ::fchmod(file.get(), mode & 0777);
    if (const int error = copyFromStart(from, file.get(), step)) {
        return error;
    }
    if (times != nullptr && ::futimens(file.get(), times) != 0 && errno != EOPNOTSUPP && errno != ENOSYS &&
        errno != EPERM) {
        return errno;
    }
    if (const int error = syncIfPossible(file.get())) {
        return error;
    }
    if (const int error = file.close()) {
        return error;
    }
    struct stat written {};
    if (::stat(file.path().c_str(), &written) != 0) {
        return errno;
    }
    return written.st_size == size ? 0 : EIO;
}


CopyResult backUpImpl(const LockedDeck& deck, const std::string& backupPath, const StepHook& step) {
    struct stat info {};
    if (::fstat(deck.getDescriptor(), &info) != 0) {
        return {errno, false};
    }
    ShareFile backup(folderPart(backupPath), fileNamePart(deck.getPath()));
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (const int error = writeAndClose(deck.getDescriptor(), info.st_size, info.st_mode, backup, times, step)) {
        backup.discard();
        return {error, false};
    }
    reachStep(step, "backup-written");
    if (const int error = backup.nameAs(backupPath)) {
        backup.discard();
        return {error, false};
    }
    return {};
}

CopyResult replaceImpl(const std::string& from, const ShareDeck& deck, const std::function<void()>& letGo,
                       const StepHook& step) {
    const FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!source.isOpen() || ::fstat(source.get(), &info) != 0) {
        return {errno, false};
    }
    const std::string& target = deck.resolvedPath;
    const std::string folder = folderPart(target);
    ShareFile fresh(folder, fileNamePart(target));
    if (const int error = writeAndClose(source.get(), info.st_size, deck.opened.st_mode, fresh, nullptr, step)) {
        fresh.discard();
        return {error, false};
    }
    reachStep(step, "replacement-written");
    // The server stamped the file just written: its clock decides which
    // leftovers of killed runs are old enough to go.
    struct stat written {};
    if (::stat(fresh.path().c_str(), &written) == 0) {
        sweepShareLeftovers(folder, fileNamePart(target), written.st_mtim.tv_sec);
    }
    if (letGo) {
        letGo();
    }
    if (!isUnchangedOnShare(deck)) {
        fresh.discard();
        return {ESTALE, false};
    }
    if (const int error = fresh.renameOver(target)) {
        fresh.discard();
        return {error, false};
    }
    reachStep(step, "replaced");
    return {0, true};
}

bool sameBytes(const std::string& a, const std::string& b) {
    const FileDescriptor first(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const FileDescriptor second(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!first.isOpen() || !second.isOpen()) {
        return false;
    }
    std::vector<char> one(COPY_CHUNK);
    std::vector<char> two(COPY_CHUNK);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(first.get(), one.data(), one.size(), offset);
        if (got < 0) {
            return false;
        }
        // Reads of a regular file come back whole until its end.
        const ssize_t other = ::pread(second.get(), two.data(), static_cast<size_t>(got > 0 ? got : 1), offset);
        if (got == 0) {
            return other == 0;
        }
        if (other != got || std::memcmp(one.data(), two.data(), static_cast<size_t>(got)) != 0) {
            return false;
        }
        offset += got;
    }
}

}  // namespace

bool sameBySizeAndTimes(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

ShareDeck shareDeckOf(const LockedDeck& deck) { return {deck.getResolvedPath(), deck.getOpenedStatus(), {}}; }

bool isUnchangedOnShare(const ShareDeck& deck) {
    struct stat named {};
    if (::stat(deck.resolvedPath.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        !sameBySizeAndTimes(named, deck.opened)) {
        return false;
    }
    const bool wholeSeconds = deck.opened.st_mtim.tv_nsec == 0 && deck.opened.st_ctim.tv_nsec == 0;
    return !wholeSeconds || deck.backupPath.empty() || sameBytes(deck.resolvedPath, deck.backupPath);
}

CopyResult backUpOnShare(const LockedDeck& deck, const std::string& backupPath, const StepHook& step) noexcept {
    return guardedCopy([&] { return backUpImpl(deck, backupPath, step); });
}

CopyResult replaceOnShare(const std::string& from, const ShareDeck& deck, const std::function<void()>& letGo,
                          const StepHook& step) noexcept {
    return guardedCopy([&] { return replaceImpl(from, deck, letGo, step); });
}

}  // namespace trimora
