#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/Translation.h"
#include "io/RandomAccessSource.h"

namespace trimora::proof {

// A compound file that does not hold together: a count, offset or chain the
// file cannot hold, a loop, a name the format does not allow.
class CompoundDamage : public std::runtime_error {
public:
    explicit CompoundDamage(const std::string& what) : std::runtime_error(what) {}
};

// Bytes that are no compound file at all (no signature, no header).
class NotCompoundFile : public CompoundDamage {
public:
    NotCompoundFile() : CompoundDamage(_("not a compound file")) {}
};

// One directory entry, as its raw bytes give it.
struct RawEntry {
    static constexpr uint8_t STORAGE = 1;
    static constexpr uint8_t STREAM = 2;
    static constexpr uint8_t ROOT = 5;

    std::u16string name;  // the text before the first NUL of the name field
    uint8_t type = 0;
    std::array<uint8_t, 16> classId{};
    uint32_t left = 0, right = 0, child = 0;
    uint32_t start = 0;
    uint64_t size = 0;
};

// How much a reader demands of a compound file.
enum class Strictness {
    // What the repair reads: a file it would refuse is refused here too.
    AsRepairReads,
    // A file that every reader reads alike: on top of the above, sector
    // sizes of its version, name lengths that count exactly the name and
    // its terminator, no sector in two chains, no chain longer than its
    // size needs, no allocation-index entry past its count, every entry in
    // use reachable once and unused entries empty, no size beyond 32 bits
    // in a version 3 file. Sector order, the directory's tree shape and the
    // contents of free sectors stay the writer's choice.
    Unambiguous,
};

// A small reader of compound files that shares nothing with the one the
// repair writes through: header, allocation table, mini stream and directory
// read from the raw bytes, every count and offset bounded by the file's size,
// every chain and the directory tree checked for loops. What the proof reads
// is what the bytes say, not what another library made of them.
class RawCompoundFile {
public:
    // Limits of a file the repair reads (more is refused as too large).
    static constexpr size_t MAX_ENTRIES = 65536;
    static constexpr size_t MAX_CHILDREN = 8192;
    static constexpr size_t MAX_DEPTH = 128;

    // CompoundDamage when the bytes are not a sound compound file.
    explicit RawCompoundFile(std::shared_ptr<RandomAccessSource> bytes,
                             Strictness strictness = Strictness::AsRepairReads);

    const RawEntry& root() const { return entries.at(0); }
    const RawEntry& entry(uint32_t index) const { return entries.at(index); }
    // The entries of a storage's children, in tree order; names checked
    // (not empty, no two equal as the format compares them).
    const std::vector<uint32_t>& children(uint32_t storage) const;
    // The child of a storage with exactly this name.
    std::optional<uint32_t> child(uint32_t storage, const std::u16string& name) const;
    // A stream's bytes; CompoundDamage when its chain cannot hold its size.
    std::shared_ptr<RandomAccessSource> openStream(uint32_t index) const;

private:
    std::vector<uint32_t> chain(uint32_t start, const std::vector<uint32_t>& table, const char* what) const;
    void readHeader();
    void readAllocationTable();
    void readDirectory();
    void walkTree();
    void checkChains();
    void claim(std::vector<uint8_t>& owners, const std::vector<uint32_t>& sectors, const std::string& what) const;
    std::vector<uint8_t> readSector(uint32_t sector) const;

    bool strict() const { return strictness == Strictness::Unambiguous; }

    std::shared_ptr<RandomAccessSource> bytes;
    Strictness strictness;
    uint32_t sectorShift = 9;
    uint32_t sectorSize = 512;
    uint32_t miniCutoff = 4096;
    uint32_t sectorCount = 0;
    uint32_t majorVersion = 3;
    uint32_t fatSectors = 0, firstDirectory = 0, firstMiniFat = 0, miniFatSectors = 0, firstDifat = 0,
             difatSectors = 0;
    std::vector<uint32_t> fat;
    std::vector<uint32_t> miniFat;
    std::vector<uint32_t> fatList;    // the sectors of the allocation table
    std::vector<uint32_t> difatList;  // the sectors of its index beyond the header
    std::vector<RawEntry> entries;
    std::vector<std::vector<uint32_t>> childLists;  // by entry; empty for streams
    std::vector<std::map<std::u16string, uint32_t>> childByName;
    std::shared_ptr<RandomAccessSource> miniStream;
};

// A name for messages: UTF-8, control characters as \xNN.
std::string printableName(const std::u16string& name);

}  // namespace trimora::proof
