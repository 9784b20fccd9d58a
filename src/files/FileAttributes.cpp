#include "files/FileAttributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace trimora {

namespace {

constexpr char ACCESS_LIST[] = "system.posix_acl_access";

// The kernel's form of an access control list: a little-endian version
// word, then entries of a 16-bit tag, 16-bit permissions and 32-bit id.
constexpr size_t LIST_HEADER = 4;
constexpr size_t LIST_ENTRY = 8;
constexpr uint32_t LIST_VERSION = 2;
constexpr uint16_t TAG_GROUP_OBJ = 0x04;
constexpr uint16_t TAG_MASK = 0x10;
constexpr uint16_t TAG_OTHER = 0x20;

uint16_t read16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

void write16(std::string& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Reads what `read` gives, growing the buffer while the kernel says it is
// too small (the list or a value may grow in between).
template <class Read>
ssize_t readSized(std::string& buffer, Read read) {
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size <= 0) {
            buffer.clear();
            return size;
        }
        buffer.resize(static_cast<size_t>(size));
        const ssize_t got = read(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<size_t>(got));
            return got;
        }
        if (errno != ERANGE) {
            return got;
        }
    }
}

bool hasNoAttributes(int error) { return error == ENOTSUP || error == ENODATA; }

// The names of a file's extended attributes; a file system without them
// gives none. 0 or the errno.
int listNames(int fd, std::vector<std::string>& names) {
    std::string list;
    if (readSized(list, [fd](char* data, size_t size) { return ::flistxattr(fd, data, size); }) < 0) {
        return hasNoAttributes(errno) ? 0 : errno;
    }
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\0', at);
        const size_t stop = end == std::string::npos ? list.size() : end;
        if (stop > at) {
            names.emplace_back(list, at, stop - at);
        }
        at = stop + 1;
    }
    return 0;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Attributes that must match the deck's exactly: what grants access, and
// what users attach themselves.
bool mustMatch(const std::string& name) { return name == ACCESS_LIST || startsWith(name, "user."); }

// Security labels are given by the system's policy, not copied.
bool isCopied(const std::string& name) { return !startsWith(name, "security."); }

int keepOwner(const struct stat& deck, int to, OwnerRule rule, GivenAccess& given) {
    struct stat current {};
    if (::fstat(to, &current) != 0) {
        return errno;
    }
    given.ownerKept = current.st_uid == deck.st_uid;
    given.groupKept = current.st_gid == deck.st_gid;
    if (given.ownerKept && given.groupKept) {
        return 0;
    }
    if (::fchown(to, deck.st_uid, deck.st_gid) == 0) {
        given.ownerKept = given.groupKept = true;
        return 0;
    }
    if (rule == OwnerRule::Exact) {
        return errno;
    }
    // A member of the deck's group may give a file of its own to that group.
    if (!given.groupKept && ::fchown(to, static_cast<uid_t>(-1), deck.st_gid) == 0) {
        given.groupKept = true;
    }
    return 0;
}

int removeMissing(int to, const std::vector<std::string>& deckNames) {
    std::vector<std::string> names;
    if (const int error = listNames(to, names)) {
        return error;
    }
    for (const std::string& name : names) {
        if (mustMatch(name) && std::find(deckNames.begin(), deckNames.end(), name) == deckNames.end() &&
            ::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) {
            return errno;
        }
    }
    return 0;
}

// Copies the deck's attributes; the access list's group entry is narrowed
// where the group is not kept. listHasMask tells whether a list with a mask
// was set.
int copyAttributes(int from, int to, const std::vector<std::string>& names, bool groupKept, bool& listHasMask) {
    std::string value;
    std::string existing;
    for (const std::string& name : names) {
        if (!isCopied(name)) {
            continue;
        }
        if (readSized(value, [from, &name](char* data, size_t size) {
                return ::fgetxattr(from, name.c_str(), data, size);
            }) < 0) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return errno;
        }
        if (name == ACCESS_LIST) {
            std::string narrowed = value;
            bool hasMask = false;
            if (!narrowListGroup(narrowed, hasMask)) {
                return EINVAL;
            }
            listHasMask = hasMask;
            if (!groupKept) {
                value = std::move(narrowed);
            }
        }
        if (readSized(existing, [to, &name](char* data, size_t size) {
                return ::fgetxattr(to, name.c_str(), data, size);
            }) >= 0 &&
            existing == value) {
            continue;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

bool narrowListGroup(std::string& list, bool& hasMask) {
    if (list.size() < LIST_HEADER || (list.size() - LIST_HEADER) % LIST_ENTRY != 0 ||
        (read16(list, 0) | static_cast<uint32_t>(read16(list, 2)) << 16) != LIST_VERSION) {
        return false;
    }
    size_t group = 0;
    size_t other = 0;
    hasMask = false;
    for (size_t at = LIST_HEADER; at < list.size(); at += LIST_ENTRY) {
        const uint16_t tag = read16(list, at);
        group = tag == TAG_GROUP_OBJ ? at : group;
        other = tag == TAG_OTHER ? at : other;
        hasMask = hasMask || tag == TAG_MASK;
    }
    if (group == 0 || other == 0) {
        return false;
    }
    write16(list, group + 2, read16(list, group + 2) & read16(list, other + 2));
    return true;
}

mode_t narrowedMode(mode_t deckMode, bool ownerKept, bool groupKept, bool listHasMask) {
    mode_t mode = deckMode & 07777;
    if (!ownerKept || !groupKept) {
        mode &= ~mode_t{06000};
    }
    if (!groupKept && !listHasMask) {
        mode &= ~(mode_t{0070} & ~((mode & 0007) << 3));
    }
    return mode;
}

GivenAccess giveAccessOf(const struct stat& deck, int from, int to, OwnerRule rule) {
    GivenAccess given;
    if ((given.error = keepOwner(deck, to, rule, given)) != 0) {
        return given;
    }
    std::vector<std::string> names;
    if ((given.error = listNames(from, names)) != 0 || (given.error = removeMissing(to, names)) != 0) {
        return given;
    }
    bool listHasMask = false;
    if ((given.error = copyAttributes(from, to, names, given.groupKept, listHasMask)) != 0) {
        return given;
    }
    given.mode = narrowedMode(deck.st_mode, given.ownerKept, given.groupKept, listHasMask);
    given.error = restoreMode(given.mode, to);
    return given;
}

int restoreMode(mode_t mode, int to) {
    struct stat current {};
    if (::fstat(to, &current) != 0) {
        return errno;
    }
    if ((current.st_mode & 07777) == mode) {
        return 0;
    }
    return ::fchmod(to, mode) == 0 ? 0 : errno;
}

int copyMode(const struct stat& from, int to) { return restoreMode(from.st_mode & 07777, to); }

bool hasAccessControlList(int fd) { return ::fgetxattr(fd, ACCESS_LIST, nullptr, 0) >= 0; }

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
