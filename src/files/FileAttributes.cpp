#include "files/FileAttributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace trimora {

namespace {

// Reads what `read` gives into buffer, growing it while the kernel says it
// is too small (the list or a value may grow in between).
template <class Read>
ssize_t readSized(std::vector<char>& buffer, Read read) {
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size <= 0) {
            return size;
        }
        buffer.resize(static_cast<size_t>(size));
        const ssize_t got = read(buffer.data(), buffer.size());
        if (got >= 0 || errno != ERANGE) {
            return got;
        }
    }
}

bool hasNoAttributes(int error) { return error == ENOTSUP || error == ENODATA; }

}  // namespace

int copyOwner(const struct stat& from, int to) {
    struct stat current {};
    if (::fstat(to, &current) != 0) {
        return errno;
    }
    if (current.st_uid == from.st_uid && current.st_gid == from.st_gid) {
        return 0;
    }
    return ::fchown(to, from.st_uid, from.st_gid) == 0 ? 0 : errno;
}

int copyMode(const struct stat& from, int to) {
    struct stat current {};
    if (::fstat(to, &current) != 0) {
        return errno;
    }
    if ((current.st_mode & 07777) == (from.st_mode & 07777)) {
        return 0;
    }
    return ::fchmod(to, from.st_mode & 07777) == 0 ? 0 : errno;
}

int copyExtendedAttributes(int from, int to) {
    std::vector<char> names;
    const ssize_t listed = readSized(names, [from](char* data, size_t size) { return ::flistxattr(from, data, size); });
    if (listed < 0) {
        return hasNoAttributes(errno) ? 0 : errno;
    }
    std::vector<char> value;
    for (size_t at = 0; at < static_cast<size_t>(listed);) {
        const std::string name(&names[at]);
        at += name.size() + 1;
        const ssize_t size = readSized(value, [from, &name](char* data, size_t capacity) {
            return ::fgetxattr(from, name.c_str(), data, capacity);
        });
        if (size < 0) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return errno;
        }
        // One the new file already has (a security label given by the folder,
        // say) is left alone: setting it may need rights we lack.
        std::vector<char> existing;
        const ssize_t present = readSized(existing, [to, &name](char* data, size_t capacity) {
            return ::fgetxattr(to, name.c_str(), data, capacity);
        });
        if (present == size && std::equal(existing.begin(), existing.begin() + size, value.begin())) {
            continue;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) {
            return errno;
        }
    }
    return 0;
}

bool hasAccessControlList(int fd) { return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0; }

mode_t currentUmask() {
    // umask() can only be read by setting it, which would race with other
    // threads creating files; the kernel shows it in the status file.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return 022;
}

}  // namespace trimora
