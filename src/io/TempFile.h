#pragma once

#include <cstdint>
#include <string>

#include "io/FileStreams.h"

namespace trimora {

// The per-user temporary folder: $TMPDIR when it names a directory, else /tmp.
std::string temporaryFolder();

// A new empty file "trmXXXXXX" (mode 0600) in the temporary folder, deleted
// when the object is destroyed. Never copied: one owner deletes it once.
// Creation failure: TempFileCreationException [HRESULT(0x8007xxxx)].
class TempFile {
public:
    TempFile();
    virtual ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string getPath() const { return path; }
    // Size as the file system reports it; FileNotFoundException on failure.
    int32_t getSize() const;
    // 64-bit size, for callers that must not be limited to 2 GiB.
    int64_t getSize64() const;

private:
    std::string path;
};

// Reads a TempFile back; the TempFile must outlive the stream.
class TempFileInputStream : public InputStream {
public:
    explicit TempFileInputStream(const TempFile& file) : inner(file.getPath()) {}
    uint32_t read(uint8_t* buffer, uint32_t count) override { return inner.read(buffer, count); }
    int readByte() override { return inner.readByte(); }
    void seek(int32_t offset, int origin) override { inner.seek(offset, origin); }
    int32_t tell() override { return inner.tell(); }

private:
    FileInputStream inner;
};

}  // namespace trimora
