/*
 * Clears leftover files from a folder by collecting the accepted names, then testing each file
 * through its own descriptor. Ownership, type and lock are checked on that descriptor, and the
 * name is compared with it last. The lock lasts until the descriptor closes on return, so it still
 * covers the unlink.
 */
#include "io/StaleFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <vector>

#include "io/FileDescriptor.h"

namespace trimora {

namespace {

void removeIfStale(int folder, const std::string& name) {
    // O_NOFOLLOW makes a symbolic link fail to open, and the write lock below needs a descriptor
    // open for writing.
    FileDescriptor file(
        ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file.isOpen() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return;
    }
    // Zero l_start and l_len cover the whole file, and F_OFD_SETLK requires l_pid to be 0.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(file.get(), F_OFD_SETLK, &whole) != 0) {
        return;  // in use
    }
    if (stillNames(folder, name, file.get())) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace

bool stillNames(int folder, const std::string& name, int fd) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::vector<std::string> namesInFolder(int folder, const std::function<bool(const std::string& name)>& keep) {
    std::vector<std::string> names;
    // Opening "." anew gives the listing its own read position, and closing it leaves the caller's
    // descriptor open.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return names;
    }
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    // On success the DIR owns the descriptor and closedir closes it.
    const std::unique_ptr<DIR, CloseDir> entries(::fdopendir(listing));
    if (!entries) {
        ::close(listing);
        return names;
    }
    while (const struct dirent* entry = ::readdir(entries.get())) {
        if (keep(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

void sweepStaleFiles(int folder, const std::function<bool(const std::string& name)>& isOurs) noexcept {
    try {
        // Names first, removals after: a folder changed while it is read
        // may list an entry twice or not at all.
        for (const std::string& name : namesInFolder(folder, isOurs)) {
            removeIfStale(folder, name);
        }
    } catch (const std::bad_alloc&) {
        // A leftover stays until the next run; nothing depends on it.
    }
}

}  // namespace trimora
