#include "io/FileStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "errors/Exception.h"
#include "io/FileDescriptor.h"

namespace trimora {

namespace {

int toStdioOrigin(int origin) {
    switch (origin) {
        case SEEK_FROM_BEGIN: return SEEK_SET;
        case SEEK_FROM_CURRENT: return SEEK_CUR;
        case SEEK_FROM_END: return SEEK_END;
        default: return -1;  // fseek rejects it, which reports the failed seek
    }
}

[[noreturn]] void throwErrno(int error) { throw IOException(errnoDetail(error)); }

}  // namespace

std::unique_ptr<char[]> newFileBuffer() { return std::make_unique_for_overwrite<char[]>(FILE_BUFFER_SIZE); }

void useBuffer(std::FILE* file, char* buffer) { std::setvbuf(file, buffer, _IOFBF, FILE_BUFFER_SIZE); }

FileInputStream::FileInputStream(std::string path) : path(std::move(path)), buffer(newFileBuffer()) { open(); }

FileInputStream::~FileInputStream() {
    if (file) {
        std::fclose(file);
    }
}

void FileInputStream::open() {
    close();
    std::FILE* opened = std::fopen(path.c_str(), "rbe");
    int error = errno;
    if (opened) {
        // stdio opens a directory for reading without complaint and then
        // reads nothing; that must not pass for an empty file.
        struct stat status {};
        if (fstat(fileno(opened), &status) == 0 && S_ISDIR(status.st_mode)) {
            std::fclose(opened);
            opened = nullptr;
            error = EISDIR;
        }
    }
    if (!opened) {
        throw FileNotFoundException(dualDetail(errnoDetail(error), stringDetail(path)));
    }
    useBuffer(opened, buffer.get());
    file = opened;
}

void FileInputStream::close() {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

uint32_t FileInputStream::read(uint8_t* buffer, uint32_t count) {
    if (!file || count == 0) {
        return 0;
    }
    size_t got = std::fread(buffer, 1, count, file);
    // A read error must not pass for the end of the data: the caller would
    // carry on with a silently shortened copy.
    if (got < count && std::ferror(file)) {
        throwErrno(errno);
    }
    return static_cast<uint32_t>(got);
}

int FileInputStream::readByte() {
    if (!file) {
        return -1;
    }
    int value = std::fgetc(file);
    if (value == EOF) {
        if (std::ferror(file)) {
            throwErrno(errno);
        }
        return -1;
    }
    return value;
}

void FileInputStream::seek(int32_t offset, int origin) {
    if (!file || std::fseek(file, offset, toStdioOrigin(origin)) != 0) {
        throw IOException(stringDetail("Error setting the seek pointer"));
    }
}

int32_t FileInputStream::tell() {
    if (!file) {
        throwErrno(EBADF);
    }
    long position = std::ftell(file);
    if (position < 0) {
        throwErrno(errno);
    }
    if (position > INT32_MAX) {
        throwErrno(EOVERFLOW);
    }
    return static_cast<int32_t>(position);
}

FileOutputStream::FileOutputStream(const std::string& path, bool append) : buffer(newFileBuffer()) {
    if (append) {
        file = std::fopen(path.c_str(), "abe");
    } else {
        // As fopen "w" would, but without truncating an empty file (see
        // truncateToEmpty).
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        int error = fd.isOpen() ? truncateToEmpty(fd.get()) : errno;
        if (error == 0) {
            file = ::fdopen(fd.get(), "wb");
            error = file ? 0 : errno;
        }
        if (error != 0) {
            throw FileCreateException(errnoDetail(error));
        }
        fd.release();
    }
    if (!file) {
        throw FileCreateException(errnoDetail(errno));
    }
    useBuffer(file, buffer.get());
}

FileOutputStream::~FileOutputStream() {
    if (file) {
        std::fclose(file);
    }
}

void FileOutputStream::flush() {
    if (!file) {
        return;
    }
    // A failed flush means bytes were lost (a full disk); report it at once.
    if (std::fflush(file) != 0) {
        throwErrno(errno);
    }
}

void FileOutputStream::writeByte(int value) {
    if (!file) {
        throwErrno(EBADF);
    }
    if (std::fputc(value & 0xFF, file) == EOF) {
        throwErrno(errno);
    }
}

void FileOutputStream::write(const uint8_t* buffer, uint32_t count) {
    if (!file) {
        throwErrno(EBADF);
    }
    if (count == 0) {
        return;
    }
    if (std::fwrite(buffer, 1, count, file) < count) {
        throwErrno(errno);
    }
}

void FileOutputStream::close(Persistence persistence) {
    if (!file) {
        return;
    }
    int error = 0;
    errno = 0;
    // The error flag also remembers a failure of an earlier write or flush.
    if (std::fflush(file) != 0 || std::ferror(file)) {
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0 && persistence == Persistence::Kept) {
        error = syncUnlessUnnamed(fileno(file));
        // Devices and pipes cannot be synced; that is not a lost write.
        if (error == EINVAL || error == EROFS) {
            error = 0;
        }
    }
    std::FILE* closing = file;
    file = nullptr;
    if (std::fclose(closing) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        throwErrno(error);
    }
}

}  // namespace trimora
