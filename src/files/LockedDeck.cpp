/*
 * Opens a file, locks it and keeps its fstat result as the reference that later checks compare
 * against. The constructor has to end in Locked before lockForReplacement does anything; that call
 * then swaps the read-only descriptor for a writable one under an exclusive lock. The descriptor
 * pins the inode while the names are looked up afresh, so a file swapped in under the path shows
 * as another device or inode number. Failures end as a state and an errno through fail, except a
 * refused open for writing, which goes to writeError and can leave the deck Locked.
 */
#include "files/LockedDeck.h"

#include <fcntl.h>

#include <cerrno>

#include "files/PathText.h"
#include "io/FileDescriptor.h"

namespace trimora {

namespace {

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool pathNames(const std::string& path, const struct stat& inode) {
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && sameInode(named, inode);
}

}  // namespace

LockedDeck::LockedDeck(std::string path) : path(std::move(path)), resolvedPath(this->path) {
    // O_NONBLOCK: neither a FIFO swapped in for the file nor a lease held on
    // it can hang us.
    file = FileDescriptor(::open(this->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.isOpen()) {
        fail(State::Failed, errno);
        return;
    }
    if (::fstat(file.get(), &opened) != 0) {
        fail(State::Failed, errno);
        return;
    }
    // With O_NONBLOCK a FIFO opens for reading without a writer, and a directory opens read-only
    // too, so the type is checked on the descriptor before locking.
    if (!S_ISREG(opened.st_mode)) {
        fail(State::Failed, S_ISDIR(opened.st_mode) ? EISDIR : EINVAL);
        return;
    }
    if (!lockWholeFile(file.get(), F_RDLCK)) {
        const int lockError = errno;
        fail(isLockConflict(lockError) ? State::Busy : State::Failed, lockError);
        return;
    }
    state = State::Locked;
}

LockedDeck::State LockedDeck::fail(State newState, int newError) {
    state = newState;
    error = newError;
    return state;
}

// Both names are checked because a link in path may be redirected after resolvedPath was worked
// out; then the two lead to different files.
bool LockedDeck::isStillNamed() const {
    return file.isOpen() && pathNames(path, opened) && pathNames(resolvedPath, opened);
}

bool LockedDeck::isUnchanged() const {
    struct stat now {};
    return ::fstat(file.get(), &now) == 0 && sameInode(now, opened) && now.st_size == opened.st_size &&
           sameTime(now.st_mtim, opened.st_mtim) && sameTime(now.st_ctim, opened.st_ctim) && isStillNamed();
}

void LockedDeck::acceptOwnChanges() {
    struct stat now {};
    if (::fstat(file.get(), &now) == 0 && sameInode(now, opened)) {
        opened = now;
    }
}

LockedDeck::State LockedDeck::lockForReplacement() {
    if (state != State::Locked) {
        return state;
    }
    resolvedPath = resolveLinks(path);
    FileDescriptor writable(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!writable.isOpen()) {
        const int openError = errno;
        if (openError == ENOENT) {
            return fail(State::Changed);
        }
        if (openError == EWOULDBLOCK) {
            return fail(State::Busy, openError);  // someone holds a lease on it
        }
        // Nothing has been unlocked yet, so file still holds the shared lock.
        writeError = openError;
        return isUnchanged() ? state : fail(State::Changed);
    }
    struct stat now {};
    if (::fstat(writable.get(), &now) != 0) {
        return fail(State::Failed, errno);
    }
    if (!sameInode(now, opened)) {
        return fail(State::Changed);
    }
    // Our own shared lock, held through another open file description,
    // conflicts with the exclusive one: it goes first. Whatever happens in
    // between shows in the checks that follow.
    lockWholeFile(file.get(), F_UNLCK);
    // The shared lock is gone by now, so a failure here has to leave the Locked state.
    if (!lockWholeFile(writable.get(), F_WRLCK)) {
        const int lockError = errno;
        return fail(isLockConflict(lockError) ? State::Busy : State::Failed, lockError);
    }
    // The lock belongs to writable's open file description and moves with it. The check comes last
    // so that a write made between the two locks still shows, for instance by a later
    // status-change time.
    file = std::move(writable);
    return isUnchanged() ? state : fail(State::Changed);
}

}  // namespace trimora
