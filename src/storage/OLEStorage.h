#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/FileDescriptor.h"
#include "io/InputStream.h"
#include "io/RandomAccessSource.h"

namespace trimora {

class OLEStream;

// The pair of root storages of one repair: the input compound file, opened
// read-only and read-locked for the object's whole life, and the output
// compound file, created exclusive and write-locked.
//
// Failures (see errors/HResult.h for the codes):
//   open:   OLEStorageSharingException (someone holds a write lock),
//           OLEStorageNotStorageException (empty, short, wrong signature),
//           Exception [HRESULT(code) - opening storage [path]] otherwise
//           (missing file: facility 7 with errno; damaged: STG_E_DOCFILECORRUPT;
//           beyond the parser's bounds on entries or nesting: STG_E_DOCFILETOOLARGE).
//   create: OLEStorageSharingException (locked), else
//           Exception [HRESULT(code) - creating storage [path]].
class OLEStorage {
public:
    OLEStorage();
    virtual ~OLEStorage();
    OLEStorage(const OLEStorage&) = delete;
    OLEStorage& operator=(const OLEStorage&) = delete;

    void open(const std::string& path);
    // Opens the compound file open on `fd` (see storage_detail::CompoundInput):
    // a duplicate of a locked descriptor reads the file locked, whatever its
    // path names meanwhile; `name` stands for it in messages.
    void open(FileDescriptor fd, const std::string& name);
    // Opens a compound file held by `bytes` (inflated from inside another
    // file, say): no lock, no file; `name` stands for it in messages.
    void open(std::shared_ptr<RandomAccessSource> bytes, const std::string& name);
    int32_t create(const std::string& path);

    bool hasReadStorage() const;
    bool hasWriteStorage() const;
    // Throw Exception ["Invalid read stream handle"] / ["Invalid write stream handle"]
    // when the storage is not held.
    void checkReadStorage() const;
    void checkWriteStorage() const;

    // Copies every root element of the input except the excluded stream names
    // (storages whole, at any depth, with class identifiers), then the root's
    // class identifier. Any failure throws Exception with an HRESULTErrorDetail
    // naming the element ("copying element [name]", "enumerating storage").
    // onCopied (optional) hears of each piece of stream data copied, and may
    // throw to stop the copy.
    void copyRemainingElements(const std::function<void(uint64_t bytes)>& onCopied = {});

    // Closes the output file for good: every stream closed, the compound file
    // written, flushed and synced. Throws Exception [HRESULT - "committing storage [path]"]
    // on any failure. The destructor does this too when it was not done, but
    // cannot report a failure, so writers call it.
    void commit();

    // Whether the input's root holds a stream (not a storage) of this name.
    bool hasRootStream(const std::string& name) const;

    struct Impl;
    Impl& impl() const { return *pimpl; }

private:
    std::unique_ptr<Impl> pimpl;
};

// The root stream names that copyRemainingElements never copies.
extern const char* const excludedStreamNames[7];

// One named root stream: of the input (read) and/or of the output (write).
class OLEStream {
public:
    OLEStream();
    virtual ~OLEStream();
    OLEStream(const OLEStream&) = delete;
    OLEStream& operator=(const OLEStream&) = delete;

    // False when the input has no such stream. Throws only when the storage has no input.
    bool open(OLEStorage& storage, const std::string& name);
    // False when the output refuses the name (empty, over 31 UTF-16 units, one of
    // / \\ : !, or already created). Throws when the storage has no output, and
    // IOException [HRESULT - writing stream] when closing the previously created
    // stream of the same storage (which this does) fails.
    bool create(OLEStorage& storage, const std::string& name);

    // Reads up to count bytes. count 0 returns 0. Throws IOException
    // [HRESULT(0) - reading 0 bytes from stream] at the end of the stream.
    uint32_t read(uint8_t* buffer, uint32_t count, uint32_t* countRead = nullptr);
    // Throws IOException [HRESULT(...) - writing stream].
    void write(const uint8_t* buffer, uint32_t count);
    // Throws IOException [HRESULT(...) - setting seek pointer].
    void seek(int32_t offset, int origin);
    // Throws IOException [HRESULT(...) - getting seek pointer].
    uint32_t tell();
    bool isOpen() const;
    bool hasAtLeast(uint32_t n) const;
    uint64_t getSize() const;
    // Bytes offset .. offset + length of the input stream (as many as it
    // has), read through an element of their own: reading them moves no
    // position of this stream, and they stay readable as long as the
    // returned source lives. Throws IOException [HRESULT - reading stream].
    std::shared_ptr<RandomAccessSource> openRange(uint64_t offset, uint64_t length) const;

    struct Impl;

private:
    std::unique_ptr<Impl> pimpl;
};

class OLEStreamInputStream : public InputStream {
public:
    explicit OLEStreamInputStream(OLEStream& stream) : stream(&stream) {}
    uint32_t read(uint8_t* buffer, uint32_t count) override;
    int readByte() override;
    void seek(int32_t offset, int origin) override;
    int32_t tell() override;

private:
    OLEStream* stream;
};

class OLEStreamOutputStream : public OutputStream {
public:
    explicit OLEStreamOutputStream(OLEStream& stream) : stream(&stream) {}
    void writeByte(int value) override;
    void write(const uint8_t* buffer, uint32_t count) override;

private:
    OLEStream* stream;
};

}  // namespace trimora
