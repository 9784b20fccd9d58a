/*
 * Gives tests a lock held by a separate process. The constructor forks a child that locks the
 * file, and returns only after the child has reported success over a pipe; closing a second pipe
 * later tells the child to exit, which releases the lock.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace trimora::test {

// Another process that holds an open-file-description lock over a whole file
// (F_RDLCK or F_WRLCK) until this object is destroyed.
class LockHolder {
public:
    LockHolder(const std::string& path, short type) {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        child = ::fork();
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        // The child closes its own copy of the write end of hold; with that copy open, its read
        // below would never see the end of the pipe.
        if (child == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            // A write lock needs a descriptor opened for writing, a read lock one opened for
            // reading.
            const int fd = ::open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            // Zeroed start and length mean the whole file, and open-file-description locks require
            // the process id field to be zero.
            struct flock lock {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            const char locked = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t ignored = ::write(ready[1], &locked, 1);
            char byte;
            ignored = ::read(hold[0], &byte, 1);  // returns when the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release = hold[1];
        char locked = 'n';
        const bool heard = ::read(ready[0], &locked, 1) == 1;
        ::close(ready[0]);
        if (!heard || locked != 'y') {
            // A destructor does not run for an object whose constructor throws, so the child and
            // the pipe are cleaned up here.
            stop();
            throw std::runtime_error("the other process could not lock " + path);
        }
    }
    ~LockHolder() { stop(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    // The pipe must be closed before waiting, or the child would never wake and waitpid would
    // block. Both members are reset, so a second call does nothing.
    void stop() {
        if (release >= 0) {
            ::close(release);
            release = -1;
        }
        if (child > 0) {
            ::waitpid(child, nullptr, 0);
            child = -1;
        }
    }

    pid_t child = -1;
    int release = -1;
};

}  // namespace trimora::test
