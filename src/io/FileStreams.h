#pragma once

#include <cstdio>
#include <string>

#include "io/InputStream.h"

namespace trimora {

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
    // Flushes, syncs and closes, throwing IOException [errno] on any failure,
    // so a full disk is never mistaken for a complete file. The destructor
    // closes without reporting.
    void close();

private:
    std::FILE* file = nullptr;
};

}  // namespace trimora
