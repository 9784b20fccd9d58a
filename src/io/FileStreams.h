#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "io/InputStream.h"

namespace trimora {

// The stdio buffer of each file stream: few system calls per mebibyte.
constexpr size_t FILE_BUFFER_SIZE = 256 * 1024;

// A buffer of that size, and handing it to a stdio file: before the first
// read or write on it, and the buffer must outlive the file.
std::unique_ptr<char[]> newFileBuffer();
void useBuffer(std::FILE* file, char* buffer);

// Whether closing a written file must make it durable. Files the user keeps
// are synced; a file written only to be read back and deleted is not.
enum class Persistence { Kept, Temporary };

// Reads a disk file through buffered stdio ("rb").
// Open failure: FileNotFoundException [errno, path].
class FileInputStream : public InputStream {
public:
    explicit FileInputStream(std::string path);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    void open() override;
    void close() override;
    uint32_t read(uint8_t* buffer, uint32_t count) override;
    int readByte() override;
    void seek(int32_t offset, int origin) override;
    int32_t tell() override;

private:
    std::FILE* file = nullptr;
    std::string path;
    std::unique_ptr<char[]> buffer;
};

// Writes a disk file through buffered stdio ("wb", or "ab" when appending).
// Open failure: FileCreateException [errno]; write failure: IOException [errno].
class FileOutputStream : public OutputStream {
public:
    FileOutputStream(const std::string& path, bool append = false);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    void flush() override;
    void writeByte(int value) override;
    void write(const uint8_t* buffer, uint32_t count) override;
    // Flushes and closes, throwing IOException [errno] on any failure, so a
    // full disk is never mistaken for a complete file. A kept file is synced
    // first, unless it has no name left (an unnamed temporary file), which
    // nobody can keep. The destructor closes without reporting.
    void close(Persistence persistence = Persistence::Kept);

private:
    std::FILE* file = nullptr;
    std::unique_ptr<char[]> buffer;
};

}  // namespace trimora
