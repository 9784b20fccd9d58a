#include "repair/command/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "io/FileDescriptor.h"
#include "repair/command/PathText.h"

namespace trimora {

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;
constexpr int TEMP_NAME_ATTEMPTS = 100;

// A regular file opened for reading, with its status. error is set on failure.
struct Source {
    FileDescriptor file;
    struct stat info {};
    int error = 0;
};

void openSource(const std::string& path, Source& source) {
    // O_NONBLOCK so a FIFO swapped in for the file cannot hang the copy.
    source.file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source.file.isOpen()) {
        source.error = errno;
    } else if (::fstat(source.file.get(), &source.info) != 0) {
        source.error = errno;
    } else if (S_ISDIR(source.info.st_mode)) {
        source.error = EISDIR;
    } else if (!S_ISREG(source.info.st_mode)) {
        source.error = EINVAL;
    }
}

using Buffer = std::vector<char>;

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a new or renamed directory entry durable; file systems that cannot
// sync a directory are not an error.
void syncFolderOf(const std::string& path) {
    FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isOpen()) {
        ::fsync(folder.get());
    }
}

// Fills the freshly created file at `path` from source and gives it the
// source's attributes when copyAttributes is set; removes it on failure.
int fillNewFile(Source& source, FileDescriptor& target, const std::string& path, bool copyAttributes,
                Buffer& buffer) {
    int error = copyAll(source.file.get(), target.get(), buffer);
    if (error == 0 && copyAttributes) {
        // Owner first: changing it may clear set-id bits that fchmod then restores.
        [[maybe_unused]] const int owned = ::fchown(target.get(), source.info.st_uid, source.info.st_gid);
        const struct timespec times[2] = {source.info.st_atim, source.info.st_mtim};
        if (::fchmod(target.get(), source.info.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0) {
            error = errno;
        }
    }
    if (error == 0 && ::fsync(target.get()) != 0) {
        error = errno;
    }
    if (const int closeError = target.close(); error == 0) {
        error = closeError;
    }
    if (error != 0) {
        ::unlink(path.c_str());
    }
    return error;
}

std::string randomSuffix(std::mt19937& generator) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 2);
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = ALPHABET[pick(generator)];
    }
    return suffix;
}

// Each copy allocates its buffer before it creates or opens a target, so
// running out of memory never leaves a target half done.
CopyResult copyToNewFileImpl(const std::string& from, const std::string& to) {
    Buffer buffer(COPY_CHUNK);
    Source source;
    openSource(from, source);
    if (source.error != 0) {
        return {source.error, false};
    }
    // O_EXCL: an existing name, even a link planted there, is refused, never followed.
    // Private until complete; the source's permission bits are applied at the end.
    FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target.isOpen()) {
        return {errno, false};
    }
    if (const int error = fillNewFile(source, target, to, true, buffer)) {
        return {error, false};
    }
    syncFolderOf(to);
    return {};
}

CopyResult copyOverFileImpl(const std::string& from, const std::string& to) {
    Buffer buffer(COPY_CHUNK);
    Source source;
    openSource(from, source);
    if (source.error != 0) {
        return {source.error, false};
    }
    // No O_CREAT: the file must still be the one that was checked. No O_TRUNC
    // yet, so failing to reserve space leaves it as it was.
    FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (!target.isOpen()) {
        return {errno, false};
    }
    struct stat targetInfo {};
    if (::fstat(target.get(), &targetInfo) != 0) {
        return {errno, false};
    }
    if (!S_ISREG(targetInfo.st_mode)) {
        return {S_ISDIR(targetInfo.st_mode) ? EISDIR : EINVAL, false};
    }
    if (source.info.st_size > 0 &&
        ::fallocate(target.get(), FALLOC_FL_KEEP_SIZE, 0, source.info.st_size) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return {errno, false};
    }
    CopyResult result{0, true};
    result.error = copyAll(source.file.get(), target.get(), buffer);
    if (result.error == 0) {
        const off_t written = ::lseek(target.get(), 0, SEEK_CUR);
        if (written < 0 || ::ftruncate(target.get(), written) != 0 || ::fsync(target.get()) != 0) {
            result.error = errno;
        }
    }
    if (const int closeError = target.close(); result.error == 0) {
        result.error = closeError;
    }
    return result;
}

CopyResult saveAsNewFileImpl(const std::string& from, const std::string& to) {
    Buffer buffer(COPY_CHUNK);
    Source source;
    openSource(from, source);
    if (source.error != 0) {
        return {source.error, false};
    }
    const std::string prefix = folderOf(to) + "/." + fileNamePart(to) + ".";
    std::random_device seed;
    std::mt19937 generator(seed());
    std::string partial = prefix + "XXXXXX";
    FileDescriptor target;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && !target.isOpen(); ++attempt) {
        partial.replace(prefix.size(), std::string::npos, randomSuffix(generator));
        target = FileDescriptor(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!target.isOpen() && errno != EEXIST) {
            return {errno, false};
        }
    }
    if (!target.isOpen()) {
        return {EEXIST, false};
    }
    struct stat existing {};
    if (::stat(to.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(target.get(), existing.st_mode & 07777) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        return {error, false};
    }
    if (const int error = fillNewFile(source, target, partial, false, buffer)) {
        return {error, false};
    }
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        return {error, false};
    }
    syncFolderOf(to);
    return {0, true};
}

}  // namespace

CopyResult copyToNewFile(const std::string& from, const std::string& to) noexcept {
    try {
        return copyToNewFileImpl(from, to);
    } catch (...) {
        return {ENOMEM, false};
    }
}

CopyResult copyOverFile(const std::string& from, const std::string& to) noexcept {
    try {
        return copyOverFileImpl(from, to);
    } catch (...) {
        return {ENOMEM, false};
    }
}

CopyResult saveAsNewFile(const std::string& from, const std::string& to) noexcept {
    try {
        return saveAsNewFileImpl(from, to);
    } catch (...) {
        return {ENOMEM, false};
    }
}

}  // namespace trimora
