#include "io/TempFile.h"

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

TempFile::TempFile() {
    std::string folder = temporaryFolder();
    std::string pattern = (folder == "/" ? std::string() : folder) + "/trmXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file empty with mode 0600 and never reuses a name.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        throw TempFileCreationException(hresultDetail(hresult::fromErrno(errno), ""));
    }
    ::close(fd);
    path.assign(name.data());
}

TempFile::~TempFile() {
    if (!path.empty()) {
        ::unlink(path.c_str());  // nothing useful to do if it is already gone
    }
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
