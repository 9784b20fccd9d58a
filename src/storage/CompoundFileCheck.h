#pragma once

// Private to storage/: what the file must satisfy before libgsf may parse it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "io/RandomAccessSource.h"

namespace trimora::storage_detail {

enum class CompoundFileVerdict {
    Sound,
    NotCompoundFile,  // empty, shorter than a header, or wrong signature
    Damaged,          // structure contradicts itself or the file size
    TooLarge,         // beyond what this program parses within bounded time and stack
    ReadError,        // the operating system failed to read; see error
};

struct CompoundFileCheck {
    CompoundFileVerdict verdict = CompoundFileVerdict::Sound;
    int error = 0;  // errno for ReadError
    // File offsets of allocation-table entries for sectors beyond the end of
    // the file that hold values libgsf refuses outright. No chain can use
    // them; a reader may treat them as free.
    std::vector<uint64_t> phantomEntries;
    // Directory entries the file has room for (used or not).
    size_t entrySlots = 0;
    // The names of the children of every storage, as the directory holds
    // them (UTF-8, sorted), keyed by the names that lead there from the root
    // joined by NUL ("" for the root). A parser must see exactly these.
    std::map<std::string, std::vector<std::string>> childNames;
};

// Bounds that keep libgsf's recursive, quadratic directory parser within
// seconds and within the parser thread's stack on crafted files. Real
// presentations stay far below them.
struct CompoundFileLimits {
    size_t maxEntries = 65536;
    size_t maxChildrenPerStorage = 8192;
    size_t maxStorageDepth = 128;
};

// Reads the header, the allocation table and the directory of the compound
// file held by source, and checks every count, sector number and directory
// link libgsf would trust, and every name: its length field even and from 2
// to 64 bytes, a NUL within it, the UTF-16 text before the first NUL not
// empty and readable, and no two children of one storage named alike as the
// format compares names (upper-cased). Anything else is Damaged. A failed read is ReadError with its errno (EIO
// when it has none).
CompoundFileCheck checkCompoundFile(RandomAccessSource& source, const CompoundFileLimits& limits = {});
// The same for the regular file open on fd, read with pread (its offset is
// left alone); anything else is NotCompoundFile.
CompoundFileCheck checkCompoundFile(int fd, const CompoundFileLimits& limits = {});

}  // namespace trimora::storage_detail
