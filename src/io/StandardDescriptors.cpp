/*
 * Probes descriptors 0-2 in ascending order, flags each closed one in the caller's struct and
 * fills it with /dev/null. The first failure ends the loop, so higher descriptors are then left
 * unprobed.
 */
#include "io/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trimora {

namespace {

// F_GETFD changes nothing, and an error other than EBADF does not count as closed.
bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

bool openStandardDescriptors(ClosedStandardDescriptors& closed) noexcept {
    bool* const flags[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (!isClosed(fd)) {
            continue;
        }
        *flags[fd] = true;
        // The lowest free number is this one, since those below are open.
        const int opened = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace trimora
