#include "command/BackupName.h"

#include <sys/stat.h>
#include <unistd.h>

namespace trimora {

namespace {

constexpr int BACKUP_CANDIDATES = 10;

// Where the extension of the file-name part starts, or npos for none.
size_t extensionStart(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        return std::string::npos;
    }
    return dot;
}

// Taken means the name exists in any form, a dangling link included: the
// exclusive backup copy would refuse it anyway.
bool nameIsTaken(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string candidateName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest name the file's folder takes.
size_t longestNameIn(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

}  // namespace

std::string backupCandidate(const std::string& path, int index) {
    const std::string suffix = index == 0 ? " (Backup)" : " (Backup " + std::to_string(index) + ")";
    const size_t dot = extensionStart(path);
    if (dot == std::string::npos) {
        return path + suffix;
    }
    return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string makeBackupName(const std::string& path) {
    const size_t nameMax = longestNameIn(path);
    for (int i = 0; i < BACKUP_CANDIDATES; ++i) {
        std::string candidate = backupCandidate(path, i);
        // The later candidates are longer still.
        if (candidateName(candidate).size() > nameMax) {
            return {};
        }
        if (!nameIsTaken(candidate)) {
            return candidate;
        }
    }
    return {};
}

}  // namespace trimora
