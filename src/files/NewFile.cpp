#include "files/NewFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

namespace trimora {

namespace {

constexpr char TAG[] = ".trimora-";
constexpr size_t RANDOM_LENGTH = 6;
// Leaves room for the tag and the random part within a 255-byte name.
constexpr size_t OWNER_NAME_KEPT = 200;
constexpr int NAME_ATTEMPTS = 100;
constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string hiddenPrefix(const std::string& ownerName) {
    std::string prefix = ".";
    prefix.append(ownerName, 0, OWNER_NAME_KEPT);
    prefix += TAG;
    return prefix;
}

std::string randomHiddenName(const std::string& ownerName) {
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 2);
    std::string name = hiddenPrefix(ownerName);
    for (size_t i = 0; i < RANDOM_LENGTH; ++i) {
        name += ALPHABET[pick(generator)];
    }
    return name;
}

bool isHiddenNameOf(const std::string& entry, const std::string& ownerName) {
    const std::string prefix = hiddenPrefix(ownerName);
    if (entry.size() != prefix.size() + RANDOM_LENGTH || entry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return entry.find_first_not_of(ALPHABET, prefix.size()) == std::string::npos;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Renames without replacing, on file systems without hard links (FAT).
int renameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL) {
        return errno;
    }
    struct stat existing {};
    if (::fstatat(folder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

bool lacksHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == EMLINK; }

}  // namespace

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

void Folder::sync() const {
    if (fd.isOpen()) {
        ::fsync(fd.get());
    }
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
        return;
    }
    const int unnamedError = file.isOpen() ? 0 : errno;
    file = FileDescriptor();
    if (unnamedError != 0 && unnamedError != EOPNOTSUPP && unnamedError != EISDIR && unnamedError != EINVAL) {
        error = unnamedError;
        return;
    }
    error = makeNamed(mode);
}

NewFile::NewFile(const Folder& folder, const std::string& ownerName, FileDescriptor unnamed)
    : folder(folder.get()), ownerName(ownerName), file(std::move(unnamed)) {
    error = folder.getError() != 0 ? folder.getError() : file.isOpen() ? 0 : EBADF;
}

int NewFile::makeNamed(mode_t mode) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = randomHiddenName(ownerName);
        file = FileDescriptor(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file.isOpen()) {
            hiddenName = std::move(name);
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

NewFile::~NewFile() {
    if (!hiddenName.empty()) {
        ::unlinkat(folder, hiddenName.c_str(), 0);
    }
}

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
        hiddenName.clear();
        return 0;
    }
    ::unlinkat(folder, hiddenName.c_str(), 0);
    hiddenName.clear();
    return 0;
}

int NewFile::nameHidden() {
    for (int attempt = 0; attempt < NAME_ATTEMPTS && hiddenName.empty(); ++attempt) {
        std::string name = randomHiddenName(ownerName);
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

void sweepLeftovers(const Folder& folder, const std::string& ownerName) {
    if (folder.getError() != 0) {
        return;
    }
    const int listing = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, CloseDir> entries(::fdopendir(listing));
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const struct dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (isHiddenNameOf(name, ownerName) &&
            ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            ::unlinkat(folder.get(), name.c_str(), 0);
        }
    }
}

}  // namespace trimora
