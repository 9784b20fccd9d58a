#pragma once

#include <cstdint>
#include <string>

#include "io/FileDescriptor.h"
#include "io/FileStreams.h"

namespace trimora {

// The per-user temporary folder: $TMPDIR when it names a directory, else /tmp.
std::string temporaryFolder();

// A new empty private file (mode 0600) that goes away with the object. Where
// the file system allows, it never has a name: it is created unnamed
// (O_TMPFILE) and held open, so even a killed process leaves nothing behind,
// and its path is /proc/self/fd/N, which reopens the same file. Elsewhere it
// is a file "trmXXXXXX.trimora" in the temporary folder, deleted by the
// destructor; it holds its in-use mark (markInUse) while it lives, and the
// next named file made there first sweeps those a killed run left.
// Never copied: one owner, one deletion.
// Creation failure: TempFileCreationException [HRESULT(0x8007xxxx)].
class TempFile {
public:
    TempFile();
    // In `folder` when its file system offers unnamed files, so that a copy
    // to a file beside it stays on one file system (and may share extents);
    // otherwise as TempFile(). A named file is never left in `folder`.
    explicit TempFile(const std::string& folder);
    virtual ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Valid for this process only, while the object lives.
    std::string getPath() const { return path; }
    // Size as the file system reports it; FileNotFoundException on failure.
    int32_t getSize() const;
    // 64-bit size, for callers that must not be limited to 2 GiB.
    int64_t getSize64() const;
    // Whether the file has a directory entry that the destructor removes.
    bool isNamed() const { return !unnamed.isOpen(); }

protected:
    // Always the named kind, as on file systems without unnamed files.
    struct NamedKind {};
    explicit TempFile(NamedKind);

private:
    void create(const std::string& folder);
    int openUnnamed(const std::string& folder);
    void createNamed(const std::string& folder);

    std::string path;
    FileDescriptor unnamed;
    FileDescriptor inUse;  // a named file's own descriptor, holding its mark
};

// Whether name is one a named TempFile gets.
bool isTempFileName(const std::string& name);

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
