#include "io/TempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "io/StaleFiles.h"

namespace trimora {

namespace {

bool isDirectory(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

int64_t statSize(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw FileNotFoundException(dualDetail(errnoDetail(errno), stringDetail(path)));
    }
    return static_cast<int64_t>(status.st_size);
}

constexpr char PREFIX[] = "trm";
// Marks the file as this program's, for the sweep of what killed runs left.
constexpr char SUFFIX[] = ".trimora";
constexpr int NAME_ATTEMPTS = 100;

// How a file system (or an old kernel) says it has no unnamed files.
bool refusesUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(hresultDetail(hresult::fromErrno(error), ""));
}

// Whether `path` reaches the open file `fd` (it does not without /proc).
bool reaches(const std::string& path, int fd) {
    struct stat byPath {};
    struct stat byDescriptor {};
    return stat(path.c_str(), &byPath) == 0 && fstat(fd, &byDescriptor) == 0 && byPath.st_dev == byDescriptor.st_dev &&
           byPath.st_ino == byDescriptor.st_ino;
}

}  // namespace

std::string temporaryFolder() {
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string folder = (fromEnvironment && *fromEnvironment && isDirectory(fromEnvironment))
                             ? std::string(fromEnvironment)
                             : std::string("/tmp");
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

TempFile::TempFile() { create(temporaryFolder()); }

TempFile::TempFile(const std::string& folder) {
    if (openUnnamed(folder) != 0) {
        create(temporaryFolder());
    }
}

TempFile::TempFile(NamedKind) { createNamed(temporaryFolder()); }

TempFile::~TempFile() {
    if (isNamed() && !path.empty()) {
        ::unlink(path.c_str());  // nothing useful to do if it is already gone
    }
}

void TempFile::create(const std::string& folder) {
    const int error = openUnnamed(folder);
    if (error == 0) {
        return;
    }
    if (!refusesUnnamedFiles(error)) {
        throwCreationFailure(error);
    }
    createNamed(folder);
}

// 0, or the errno that kept an unnamed file from being made and reached.
int TempFile::openUnnamed(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.isOpen()) {
        return errno;
    }
    std::string fdPath = "/proc/self/fd/" + std::to_string(fd.get());
    if (!reaches(fdPath, fd.get())) {
        return EOPNOTSUPP;  // no /proc: such a file could not be named at all
    }
    unnamed = std::move(fd);
    path = std::move(fdPath);
    return 0;
}

void TempFile::createNamed(const std::string& folder) {
    const FileDescriptor listing(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.isOpen()) {
        sweepStaleFiles(listing.get(), isTempFileName);
    }
    const std::string pattern = (folder == "/" ? std::string() : folder) + "/" + PREFIX + "XXXXXX" + SUFFIX;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // mkstemps creates the file empty with mode 0600 and never reuses a name.
        FileDescriptor fd(mkstemps(name.data(), static_cast<int>(sizeof SUFFIX - 1)));
        if (!fd.isOpen()) {
            throwCreationFailure(errno);
        }
        // A sweep may take the name between its creation and our mark; the
        // sweep then removes it, and another name is tried.
        if (!markInUse(fd.get())) {
            if (!isLockConflict(errno)) {
                throwCreationFailure(errno);
            }
            continue;
        }
        struct stat named {};
        struct stat open {};
        if (::stat(name.data(), &named) == 0 && ::fstat(fd.get(), &open) == 0 && named.st_dev == open.st_dev &&
            named.st_ino == open.st_ino) {
            path.assign(name.data());
            inUse = std::move(fd);
            return;
        }
    }
    throwCreationFailure(EEXIST);
}

bool isTempFileName(const std::string& name) {
    const size_t prefix = sizeof PREFIX - 1;
    const size_t suffix = sizeof SUFFIX - 1;
    return name.size() == prefix + 6 + suffix && name.compare(0, prefix, PREFIX) == 0 &&
           name.compare(prefix + 6, suffix, SUFFIX) == 0 &&
           std::all_of(name.begin() + prefix, name.begin() + prefix + 6,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

int32_t TempFile::getSize() const {
    int64_t size = statSize(path);
    // A truncated size would be a wrong length written into a file.
    if (size > INT32_MAX) {
        throw IOException(dualDetail(errnoDetail(EOVERFLOW), stringDetail(path)));
    }
    return static_cast<int32_t>(size);
}

int64_t TempFile::getSize64() const { return statSize(path); }

}  // namespace trimora
