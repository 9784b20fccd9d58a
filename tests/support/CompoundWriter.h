#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/RandomAccessSource.h"

namespace trimora {

using ClassId = std::array<uint8_t, 16>;

// Writes a compound file from a description: storages (with class identifiers)
// and streams, addressed by '/'-separated paths from the root. Used by fixture
// builders and benchmarks; the repair itself writes through OLEStorage.
class CompoundWriter {
public:
    explicit CompoundWriter(const std::string& path);
    ~CompoundWriter();
    CompoundWriter(const CompoundWriter&) = delete;
    CompoundWriter& operator=(const CompoundWriter&) = delete;

    void setRootClassId(const ClassId& id);
    // Creates the storage (and any missing parents).
    void addStorage(const std::string& path, const ClassId& id = {});
    void addStream(const std::string& path, const std::vector<uint8_t>& bytes);
    // Large streams without holding them in memory: bytes come from a file.
    void addStreamFromFile(const std::string& path, const std::string& sourceFile);
    // Writes everything and closes; throws Exception on failure.
    void commit();

    struct Impl;

private:
    std::unique_ptr<Impl> pimpl;
};

// Overwrites, in the compound file written at `path`, the 64-byte name field
// and the name length of the directory entry named `name` (as written, with
// its terminator): names no writer should make, for fixtures. Throws
// Exception when no entry has that name.
void rewriteEntryName(const std::string& path, const std::string& name, const std::array<uint8_t, 64>& field,
                      uint16_t length);

// A compound file's tree as read back, for tests and tools.
struct CompoundEntry {
    std::string name;
    bool isStorage = false;
    ClassId classId{};                 // storages only
    std::vector<uint8_t> data;         // streams only
    std::vector<CompoundEntry> children;  // storages only, in directory order
    const CompoundEntry* child(const std::string& name) const;
};

// Reads the whole tree (root entry named "Root Entry"). Throws as OLEStorage::open.
CompoundEntry readCompoundTree(const std::string& path);
// The same for a compound file held by `bytes`.
CompoundEntry readCompoundTree(std::shared_ptr<RandomAccessSource> bytes, const std::string& name);

}  // namespace trimora
