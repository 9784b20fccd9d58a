/*
 * Finds, and on request creates, the per-user folder that holds the program's state, and refuses
 * it when another user could tamper with it. The path is walked from the root one component at a
 * time, each opened relative to the descriptor before it and then checked through its own
 * descriptor, so what was checked is what is used next. The home directory must already exist;
 * only the folders below it may be created. After the walk the file system and write access are
 * checked, and only then is the folder handed over. Each refusal returns early with a problem and,
 * where a system call failed, its errno.
 */
#include "files/StateFolder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/PathText.h"

namespace trimora {

namespace {

using Problem = StateFolder::Problem;

const char* const BELOW_HOME[] = {".local", "state", "trimora-repair"};

// Accepts a directory owned by root or the effective user that group and others cannot write. The
// exception is a root-owned sticky one, where users cannot rename or remove each other's entries:
// root's 1777 passes, one's own 0775 does not.
bool isSafeOnTheWay(const struct stat& info) {
    const uid_t me = ::geteuid();
    if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != me)) {
        return false;
    }
    return (info.st_mode & 022) == 0 || ((info.st_mode & S_ISVTX) != 0 && info.st_uid == 0);
}

// Stricter than the rule for the way there: root's ownership does not do for another user, and the
// sticky bit excuses nothing.
bool isOurs(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// Asks the user database rather than the environment, so HOME has no influence. A failed lookup,
// no entry or a path that is not absolute gives an empty string. pw_dir points into buffer and is
// copied out on return.
std::string homeOfEffectiveUser() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    return found->pw_dir;
}

// Empty pieces are dropped: "/srv//u/" gives "srv" and "u", and "/" gives nothing.
std::vector<std::string> partsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

StateFolder failed(StateFolder folder, Problem problem, int error = 0) {
    folder.problem = problem;
    folder.error = error;
    return folder;
}

// name must be a single component, since O_NOFOLLOW guards only the last one of a path.
FileDescriptor openBelow(int parent, const std::string& name) {
    return FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

StateFolder openStateFolder(bool create) {
    StateFolder state;
    const std::string given = homeOfEffectiveUser();
    if (given.empty()) {
        return failed(std::move(state), Problem::NoHome);
    }
    // Links are resolved up front because the walk refuses them; a home reached through a link
    // would otherwise fail. A link put in place after this is still refused.
    const std::string home = resolveLinks(given);
    // A home of "/" is dropped to avoid a double slash. The path is set before the walk, so later
    // failures can still name it.
    state.path = (home == "/" ? std::string() : home) + "/.local/state/trimora-repair";
    FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!current.isOpen() || ::fstat(current.get(), &info) != 0) {
        return failed(std::move(state), Problem::Unusable, errno);
    }
    if (!isSafeOnTheWay(info)) {
        return failed(std::move(state), Problem::Unsafe);
    }
    for (const std::string& part : partsOf(home)) {
        FileDescriptor next = openBelow(current.get(), part);
        if (!next.isOpen()) {
            // A symbolic link shows up as either of these two errors, depending on the open flags,
            // so both count as unsafe rather than missing.
            return failed(std::move(state), errno == ELOOP || errno == ENOTDIR ? Problem::Unsafe : Problem::NoHome,
                          errno);
        }
        if (::fstat(next.get(), &info) != 0) {
            return failed(std::move(state), Problem::Unusable, errno);
        }
        if (!isSafeOnTheWay(info)) {
            return failed(std::move(state), Problem::Unsafe);
        }
        current = std::move(next);
    }
    for (size_t i = 0; i < std::size(BELOW_HOME); ++i) {
        const std::string part = BELOW_HOME[i];
        FileDescriptor next = openBelow(current.get(), part);
        if (!next.isOpen() && errno == ENOENT && create) {
            // EEXIST means someone else made it in the meantime. Either way it is opened and
            // checked below like a folder that was there before.
            if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
                return failed(std::move(state), Problem::Unusable, errno);
            }
            next = openBelow(current.get(), part);
        }
        if (!next.isOpen()) {
            return failed(std::move(state), errno == ELOOP || errno == ENOTDIR ? Problem::Unsafe : Problem::Unusable,
                          errno);
        }
        if (::fstat(next.get(), &info) != 0) {
            return failed(std::move(state), Problem::Unusable, errno);
        }
        const bool last = i + 1 == std::size(BELOW_HOME);
        // The shared parents may belong to root, but the last folder must be the user's own.
        if (last ? !isOurs(info) : !isSafeOnTheWay(info)) {
            return failed(std::move(state), Problem::Unsafe);
        }
        current = std::move(next);
    }
    struct statfs where {};
    if (::fstatfs(current.get(), &where) != 0) {
        return failed(std::move(state), Problem::Unusable, errno);
    }
    // These file systems lose their contents at a restart, and a rollback journal has to outlast
    // the run that wrote it.
    if (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC) {
        return failed(std::move(state), Problem::InMemory);
    }
    // AT_EACCESS tests the effective user, the one whose home was looked up; the default would
    // test the real one. Ownership alone does not settle this: the mode may lack the write bit or
    // the file system be read-only.
    if (::faccessat(current.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return failed(std::move(state), Problem::Unusable, errno);
    }
    state.folder = std::make_unique<Folder>(std::move(current), 0);
    return state;
}

}  // namespace trimora
