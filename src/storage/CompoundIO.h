#pragma once

// Private to storage/: a compound file opened for reading or created for
// writing through libgsf, on a descriptor this program opened and locked.

#include <gsf/gsf-infile.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "io/FileDescriptor.h"
#include "io/RandomAccessSource.h"
#include "storage/CompoundFileCheck.h"
#include "storage/GLibSupport.h"

namespace trimora::storage_detail {

// Exception [HRESULT(code) - context]: a storage operation that failed.
[[noreturn]] void throwStorageFailure(uint32_t code, const std::string& context);

// A storage, as opposed to a stream (libgsf: -1 children for a stream).
bool isStorage(GsfInput* element);

struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The input compound file, read-locked for the object's whole life, or a
// compound file held by a RandomAccessSource.
class CompoundInput {
public:
    // Throws OLEStorageSharingException, OLEStorageNotStorageException or
    // Exception [HRESULT - opening storage [path]].
    explicit CompoundInput(const std::string& path);
    // The file open on `fd` (read through it, from its start, whatever its
    // offset; a duplicate of a descriptor shares the lock held through
    // that), so that what is read is the file opened, not whatever `path`
    // names by now; `path` stands for it in messages. Throws as above.
    CompoundInput(FileDescriptor fd, const std::string& path);
    // A compound file no one else can change (one inside another file, say),
    // so nothing is locked; `name` stands for it in messages. Throws
    // OLEStorageNotStorageException or Exception [HRESULT - opening storage [name]].
    CompoundInput(std::shared_ptr<RandomAccessSource> bytes, const std::string& name);
    ~CompoundInput();
    CompoundInput(const CompoundInput&) = delete;
    CompoundInput& operator=(const CompoundInput&) = delete;

    GsfInfile* root() const { return rootStorage.get(); }
    const std::string& path() const { return filePath; }

private:
    std::string filePath;
    std::unique_ptr<char[]> fileBuffer;  // outlives the FILE that uses it
    FilePtr file;  // owns the descriptor, and with it the lock
    GObjectRef<GsfInput> source;
    GObjectRef<GsfInfile> rootStorage;

    // Parses the checked compound file: from `bytes`, with unusable
    // allocation-table garbage read as free entries, or else from `file`.
    void parse(const CompoundFileCheck& check, std::shared_ptr<RandomAccessSource> bytes, const std::string& context);
};

// The output compound file, write-locked from creation to commit.
class CompoundOutput {
public:
    // Throws OLEStorageSharingException or Exception [HRESULT - creating storage [path]].
    explicit CompoundOutput(const std::string& path);
    // Closes without reporting when commit was not called.
    ~CompoundOutput();
    CompoundOutput(const CompoundOutput&) = delete;
    CompoundOutput& operator=(const CompoundOutput&) = delete;

    GsfOutfile* root() const { return rootStorage.get(); }
    const std::string& path() const { return filePath; }

    // The code for a failure of output (or of one of its children): the
    // operating system's error when the file itself failed, else a write fault.
    uint32_t failureCode(GsfOutput* output) const;
    // Whether output or the file underneath has recorded an error.
    bool hasFailed(GsfOutput* output) const;

    // Writes the directory, flushes and syncs, closes. Throws Exception
    // [HRESULT - committing storage [path]]. Everything is released even then.
    void commit();
    bool isCommitted() const { return committed; }

private:
    std::string filePath;
    std::unique_ptr<char[]> fileBuffer;  // outlives the FILE that uses it
    FilePtr file;
    GObjectRef<GsfOutput> sink;
    GObjectRef<GsfOutfile> rootStorage;
    bool committed = false;

    uint32_t closeAll();
};

}  // namespace trimora::storage_detail
