#include "io/TempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "errors/Exception.h"
#include "errors/HResult.h"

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
    std::string pattern = (folder == "/" ? std::string() : folder) + "/trmXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file empty with mode 0600 and never reuses a name.
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throwCreationFailure(errno);
    }
    ::close(fd);
    path.assign(name.data());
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
