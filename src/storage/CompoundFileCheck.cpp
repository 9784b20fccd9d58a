/*
 * Decides whether a compound file is sound enough to hand to libgsf, by reading its raw tables.
 * Checker goes from the header to the allocation table, the directory sectors and the directory
 * tree, each step relying on values the earlier ones have bounded. The first problem throws a
 * Verdict through fail, and checkCompoundFile turns it into the result. On success the result
 * carries the names in each storage and the file positions of table entries that hold garbage but
 * do not matter.
 */
#include "storage/CompoundFileCheck.h"

#include <sys/stat.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "errors/Exception.h"
#include "io/LittleEndian.h"

namespace trimora::storage_detail {

namespace {

constexpr uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t HEADER_SIZE = 512;
// These slots fill the header exactly: they start at 0x4C, which is 76, and 76 + 109 * 4 = 512.
constexpr size_t HEADER_DIFAT_COUNT = 109;
constexpr size_t ENTRY_SIZE = 128;
constexpr uint32_t MAX_REGULAR_SECTOR = 0xFFFFFFFA;
constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr uint32_t FIRST_SPECIAL_VALUE = 0xFFFFFFFC;  // DIFSECT, FATSECT, ENDOFCHAIN, FREESECT
// Marks a missing link in the directory tree: no left sibling, no right sibling or no child.
constexpr uint32_t NO_STREAM = 0xFFFFFFFF;
constexpr uint32_t MINI_STREAM_CUTOFF = 4096;

constexpr uint8_t TYPE_STORAGE = 1;
constexpr uint8_t TYPE_STREAM = 2;
constexpr uint8_t TYPE_ROOT = 5;
constexpr size_t NAME_FIELD_SIZE = 64;


// Signals a verdict from deep inside the walk; never leaves this file.
struct Verdict {
    CompoundFileCheck result;
};

CompoundFileCheck verdictOf(CompoundFileVerdict verdict, int error = 0) {
    CompoundFileCheck result;
    result.verdict = verdict;
    result.error = error;
    return result;
}

// Has to be noreturn: nameUnits ends in a call to it instead of a return value.
[[noreturn]] void fail(CompoundFileVerdict verdict, int error = 0) { throw Verdict{verdictOf(verdict, error)}; }

class Reader {
public:
    explicit Reader(RandomAccessSource& source) : source(source) {}

    // Reads exactly count bytes at offset; data that ends early is damaged.
    void readAt(uint64_t offset, uint8_t* buffer, size_t count) const {
        size_t got = 0;
        try {
            got = source.readAt(offset, buffer, count);
        } catch (const Exception& e) {
            // The cast gives null both for no detail and for a detail of another kind; EIO then
            // stands for the unknown cause.
            const auto* system = dynamic_cast<const ErrnoErrorDetail*>(e.getDetail());
            fail(CompoundFileVerdict::ReadError, system != nullptr ? system->getCode() : EIO);
        }
        if (got != count) {
            fail(CompoundFileVerdict::Damaged);
        }
    }

    uint64_t size() const { return source.size(); }

private:
    RandomAccessSource& source;
};

class Checker {
public:
    // Both arguments are kept by reference and must outlive the checker.
    Checker(const Reader& reader, const CompoundFileLimits& limits) : reader(reader), limits(limits) {}

    // Byte offsets in the file of the 4-byte table entries found to hold garbage, from the main
    // table first and then the mini table.
    std::vector<uint64_t> phantomEntries;

    // Counts the slots in the directory sectors, unused ones included, so it can exceed the number
    // of entries reached from the root.
    size_t entrySlots() const { return entryCount; }
    // The sorted child names of each storage, keyed by its path. The root has the empty key, a
    // storage A in it has "A", and B inside A has "A", NUL, "B". Names cannot contain NUL, so two
    // paths cannot share a key.
    std::map<std::string, std::vector<std::string>> childNames;

    // The order matters: the header gives the sector size and count, the allocation table is
    // needed to follow the directory chain, and both later steps read the loaded directory.
    void run() {
        readHeader();
        readAllocationTable();
        readDirectory();
        walkDirectory();
        findPhantomMiniEntries();
    }

private:
    const Reader& reader;
    const CompoundFileLimits& limits;
    uint8_t header[HEADER_SIZE] = {};
    uint32_t sectorShift = 0;
    uint64_t sectorSize = 0;
    uint64_t sectorCount = 0;  // sectors after the header, the last one possibly partial
    bool version3 = true;
    std::vector<uint32_t> fat;
    std::vector<uint8_t> directory;
    size_t entryCount = 0;

    void readHeader() {
        // Tested first because readAt would report a file of fewer than eight bytes as damaged
        // rather than as some other kind of file.
        if (reader.size() < sizeof SIGNATURE) {
            fail(CompoundFileVerdict::NotCompoundFile);
        }
        uint8_t signature[sizeof SIGNATURE];
        reader.readAt(0, signature, sizeof signature);
        if (std::memcmp(signature, SIGNATURE, sizeof SIGNATURE) != 0 || reader.size() < HEADER_SIZE) {
            fail(CompoundFileVerdict::NotCompoundFile);
        }
        reader.readAt(0, header, HEADER_SIZE);

        sectorShift = readLE16(header + 0x1E);
        const uint32_t miniShift = readLE16(header + 0x20);
        // A shift below 7 gives sectors smaller than one 128-byte directory entry, and
        // readDirectory would divide by zero. The limit on miniShift also keeps the later shift by
        // it in range.
        if (sectorShift < 7 || sectorShift > 16 || miniShift > sectorShift) {
            fail(CompoundFileVerdict::Damaged);
        }
        if (readLE32(header + 0x38) != MINI_STREAM_CUTOFF) {
            fail(CompoundFileVerdict::Damaged);
        }
        // Any version other than 4 is treated like version 3, which affects only how streamSize
        // reads sizes.
        version3 = readLE16(header + 0x1A) != 4;
        sectorSize = uint64_t{1} << sectorShift;
        const uint64_t firstSector = std::max<uint64_t>(sectorSize, HEADER_SIZE);
        // Rounds up so that a cut-off last sector counts. With 512-byte sectors, a file of 1600
        // bytes has (1600 - 512 + 511) / 512 = 3 sectors, the last one holding 64 bytes. A file
        // with nothing after the header has none.
        sectorCount = reader.size() > firstSector ? (reader.size() - firstSector + sectorSize - 1) / sectorSize : 0;

        // A count no file of this size can hold makes libgsf allocate (and
        // crash on) tables of that count.
        for (size_t offset : {size_t{0x2C}, size_t{0x40}, size_t{0x48}}) {
            // The three fields count the sectors of the allocation table, of the mini allocation
            // table and of the list that continues the header's slots. The bound also limits what
            // readAllocationTable reserves.
            if (readLE32(header + offset) > sectorCount) {
                fail(CompoundFileVerdict::Damaged);
            }
        }
    }

    // Turns a sector number into a file offset, and is the bounds check for every sector read.
    // Sector 0 follows the header, hence the + 1: with 512-byte sectors, sector 2 starts at 3 *
    // 512 = 1536. Widening to 64 bits first keeps large sector numbers from overflowing the shift.
    uint64_t sectorOffset(uint32_t sector) const {
        if (sector >= sectorCount) {
            fail(CompoundFileVerdict::Damaged);
        }
        return (static_cast<uint64_t>(sector) + 1) << sectorShift;
    }

    // A sector at the very end of the file may be cut short; read what exists.
    std::vector<uint8_t> readSector(uint32_t sector) const {
        std::vector<uint8_t> bytes(sectorSize, 0);
        const uint64_t offset = sectorOffset(sector);
        // Cannot wrap, because sectorOffset accepts only sectors that start before the end of the
        // file. Bytes missing from a short last sector stay zero.
        const uint64_t available = std::min<uint64_t>(sectorSize, reader.size() - offset);
        reader.readAt(offset, bytes.data(), available);
        return bytes;
    }

    // Collects the numbers of the sectors that hold the allocation table, then joins those sectors
    // into fat, so that fat[n] is the sector after n in its chain.
    void readAllocationTable() {
        const uint32_t fatSectorCount = readLE32(header + 0x2C);
        const size_t perSector = sectorSize / 4;
        std::vector<uint32_t> fatSectors;
        fatSectors.reserve(fatSectorCount);
        for (size_t i = 0; i < HEADER_DIFAT_COUNT && fatSectors.size() < fatSectorCount; ++i) {
            fatSectors.push_back(readLE32(header + 0x4C + 4 * i));
        }
        uint32_t difatSector = readLE32(header + 0x44);
        uint32_t difatLeft = readLE32(header + 0x48);
        while (fatSectors.size() < fatSectorCount) {
            // The header's count bounds the loop, so a list that links back to itself ends here
            // too.
            if (difatLeft-- == 0) {
                fail(CompoundFileVerdict::Damaged);
            }
            const std::vector<uint8_t> bytes = readSector(difatSector);
            // The last slot of each list sector links to the next one, so 512-byte sectors give
            // 127 numbers each. For 300 table sectors, 109 come from the header, 127 from the
            // first list sector and 64 from the second.
            for (size_t i = 0; i + 1 < perSector && fatSectors.size() < fatSectorCount; ++i) {
                fatSectors.push_back(readLE32(bytes.data() + 4 * i));
            }
            difatSector = readLE32(bytes.data() + 4 * (perSector - 1));
        }

        fat.reserve(static_cast<size_t>(fatSectorCount) * perSector);
        for (uint32_t sector : fatSectors) {
            const std::vector<uint8_t> bytes = readSector(sector);
            for (size_t i = 0; i < perSector; ++i) {
                const uint32_t value = readLE32(bytes.data() + 4 * i);
                // Garbage in entries of sectors the file does not have (seen in
                // fuzzed files) would make libgsf refuse a readable file.
                if (fat.size() >= sectorCount && value >= sectorCount && value < FIRST_SPECIAL_VALUE) {
                    // fat.size() is the number of the sector this entry describes. In a file of
                    // 100 sectors, entry 120 holding 5000 is noted; the same value in entry 50 is
                    // not, nor is a special marker in entry 120.
                    phantomEntries.push_back(sectorOffset(sector) + 4 * i);
                }
                fat.push_back(value);
            }
        }
    }

    // Follows the directory's chain through fat and joins its sectors into one array of 128-byte
    // entries. The limit allows four slots per permitted entry: with maxEntries at 1000 and
    // 512-byte sectors of 4 slots, that is 1000 sectors.
    void readDirectory() {
        const size_t entriesPerSector = sectorSize / ENTRY_SIZE;
        // Unused slots are cheap but a chain of millions is not a presentation.
        const size_t maxSectors = (limits.maxEntries * 4 + entriesPerSector - 1) / entriesPerSector;
        uint32_t sector = readLE32(header + 0x30);
        size_t steps = 0;
        while (sector != END_OF_CHAIN) {
            if (sector > MAX_REGULAR_SECTOR || sector >= fat.size() || steps > sectorCount) {
                // A loop ends here once more steps were taken than the file has sectors, unless
                // the size limit below stops it earlier.
                fail(CompoundFileVerdict::Damaged);  // broken or looping chain
            }
            if (++steps > maxSectors) {
                fail(CompoundFileVerdict::TooLarge);
            }
            const std::vector<uint8_t> bytes = readSector(sector);
            directory.insert(directory.end(), bytes.begin(), bytes.end());
            sector = fat[sector];
        }
        entryCount = directory.size() / ENTRY_SIZE;
        // An empty chain leaves no entry to look at, so the count must be tested before the type
        // of entry 0.
        if (entryCount == 0 || entry(0)[0x42] != TYPE_ROOT) {
            fail(CompoundFileVerdict::Damaged);
        }
    }

    // The index must be below entryCount. The pointer refers into directory and holds only while
    // that vector does not grow.
    const uint8_t* entry(size_t index) const { return directory.data() + index * ENTRY_SIZE; }

    // The same garbage in the mini allocation table, for mini sectors beyond
    // the end of the mini stream. A broken chain is left for libgsf to judge.
    void findPhantomMiniEntries() {
        const uint64_t miniSize = uint64_t{1} << readLE16(header + 0x20);
        // The root entry's size is the length of the mini stream. With 64-byte mini sectors, 1000
        // bytes need (1000 + 63) / 64 = 16 of them, so entries from 16 on describe nothing.
        const uint64_t miniSectors = (streamSize(entry(0)) + miniSize - 1) / miniSize;
        const size_t perSector = sectorSize / 4;
        uint32_t sector = readLE32(header + 0x3C);
        uint64_t index = 0;
        // The conditions repeat the bounds that readSector would enforce with a Damaged verdict,
        // so a bad link just ends the search. The step limits stop a looping chain.
        for (size_t steps = 0; sector <= MAX_REGULAR_SECTOR && sector < fat.size() && sector < sectorCount &&
                               steps < readLE32(header + 0x40) && steps <= sectorCount;
             ++steps) {
            const std::vector<uint8_t> bytes = readSector(sector);
            // index runs on across sectors because together they form one table.
            for (size_t i = 0; i < perSector; ++i, ++index) {
                const uint32_t value = readLE32(bytes.data() + 4 * i);
                if (index >= miniSectors && value >= miniSectors && value < FIRST_SPECIAL_VALUE) {
                    phantomEntries.push_back(sectorOffset(sector) + 4 * i);
                }
            }
            sector = fat[sector];
        }
    }

    // Before version 4 only the low 32 bits count; the upper half may hold leftovers.
    uint64_t streamSize(const uint8_t* e) const { return version3 ? readLE32(e + 0x78) : readLE64(e + 0x78); }

    // Every entry reachable from the root must be reached once only (no loop,
    // no sharing), lie inside the directory and be a stream or a storage; a
    // stream has no children and no size beyond the file.
    void walkDirectory() {
        std::vector<uint8_t> visited(entryCount, 0);
        // The root counts as visited and used from the start, so a link back to it is reported as
        // damage.
        visited[0] = 1;
        size_t used = 1;
        struct Storage {
            uint32_t childTree;
            size_t depth;
            std::string key;  // the names leading here, joined by NUL
        };
        const uint8_t* root = entry(0);
        // The root has no siblings; only its child link leads further.
        if (readLE32(root + 0x44) != NO_STREAM || readLE32(root + 0x48) != NO_STREAM) {
            fail(CompoundFileVerdict::Damaged);
        }
        std::vector<Storage> storages{{readLE32(root + 0x4C), 0, std::string()}};
        std::vector<uint32_t> pending;
        std::set<std::u16string> folded;
        while (!storages.empty()) {
            // Copied out because pop_back destroys the element, and the push_back further down may
            // move the rest.
            const Storage storage = storages.back();
            storages.pop_back();
            size_t children = 0;
            folded.clear();
            // Creates the list even for a storage without children, so each storage walked has an
            // entry. A map reference stays valid while other keys are added.
            std::vector<std::string>& names = childNames[storage.key];
            pending.assign(1, storage.childTree);
            while (!pending.empty()) {
                const uint32_t id = pending.back();
                pending.pop_back();
                if (id == NO_STREAM) {
                    continue;
                }
                // Each slot is accepted once, which both rejects loops and sharing and guarantees
                // that the walk ends.
                if (id >= entryCount || visited[id] != 0) {
                    fail(CompoundFileVerdict::Damaged);
                }
                visited[id] = 1;
                // children starts again for each storage, while used runs over the whole file and
                // includes the root.
                if (++children > limits.maxChildrenPerStorage || ++used > limits.maxEntries) {
                    fail(CompoundFileVerdict::TooLarge);
                }
                const uint8_t* e = entry(id);
                pending.push_back(readLE32(e + 0x44));
                pending.push_back(readLE32(e + 0x48));
                std::u16string units = nameUnits(e);
                // Must come before foldedName, which takes units over by move.
                std::string name = utf8Name(units);
                // Only siblings are compared, as folded is cleared per storage: "Data" and "DATA"
                // clash in one storage but may exist in two.
                if (!folded.insert(foldedName(std::move(units))).second) {
                    fail(CompoundFileVerdict::Damaged);  // two siblings of one name
                }
                names.push_back(name);
                const uint8_t type = e[0x42];
                if (type == TYPE_STORAGE) {
                    // Entries directly in the root are at depth 0, and a storage found there gives
                    // its children depth 1.
                    if (storage.depth + 1 > limits.maxStorageDepth) {
                        fail(CompoundFileVerdict::TooLarge);
                    }
                    storages.push_back({readLE32(e + 0x4C), storage.depth + 1,
                                        storage.depth == 0 ? name : storage.key + '\0' + name});
                } else if (type == TYPE_STREAM) {
                    if (readLE32(e + 0x4C) != NO_STREAM || streamSize(e) > reader.size()) {
                        fail(CompoundFileVerdict::Damaged);
                    }
                } else {
                    fail(CompoundFileVerdict::Damaged);
                }
            }
            std::sort(names.begin(), names.end());
        }
    }

    // The text of an entry's name: the UTF-16 units before the first NUL of
    // the length its field gives. A name without a NUL there is damage
    // rather than a guess: no writer that keeps to the format makes one.
    static std::u16string nameUnits(const uint8_t* e) {
        // The length is in bytes and includes the NUL. A name of 8 units has length 18, and the
        // unit at index 8 must be the NUL; the 64-byte field holds at most 31 units besides it.
        const uint16_t length = readLE16(e + 0x40);
        if (length < 2 || length > NAME_FIELD_SIZE || length % 2 != 0) {
            fail(CompoundFileVerdict::Damaged);
        }
        std::u16string units;
        for (size_t i = 0; i < length / 2u; ++i) {
            const char16_t unit = static_cast<char16_t>(readLE16(e + 2 * i));
            if (unit == 0) {
                if (units.empty()) {
                    fail(CompoundFileVerdict::Damaged);  // an empty name
                }
                return units;
            }
            units.push_back(unit);
        }
        fail(CompoundFileVerdict::Damaged);  // no terminator
    }

    // UTF-8 as a parser reports names; a lone surrogate cannot be read.
    static std::string utf8Name(const std::u16string& units) {
        glong written = 0;
        gchar* text = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(units.data()), static_cast<glong>(units.size()),
                                      nullptr, &written, nullptr);
        if (text == nullptr) {
            fail(CompoundFileVerdict::Damaged);
        }
        std::string name(text, static_cast<size_t>(written));
        g_free(text);
        return name;
    }

    // The name as the format compares it: each unit upper-cased.
    static std::u16string foldedName(std::u16string units) {
        for (char16_t& unit : units) {
            // Surrogates are halves of a character and have no upper case of their own, so they
            // stay as they are.
            if (unit < 0xD800 || unit > 0xDFFF) {
                unit = static_cast<char16_t>(g_unichar_toupper(unit));
            }
        }
        return units;
    }
};

}  // namespace

// Only a Verdict is caught; other exceptions, such as a failed allocation, reach the caller. With
// a failing verdict, what the checker had gathered so far is dropped.
CompoundFileCheck checkCompoundFile(RandomAccessSource& source, const CompoundFileLimits& limits) {
    try {
        Reader reader(source);
        Checker checker(reader, limits);
        checker.run();
        CompoundFileCheck sound;
        sound.phantomEntries = std::move(checker.phantomEntries);
        sound.entrySlots = checker.entrySlots();
        sound.childNames = std::move(checker.childNames);
        return sound;
    } catch (const Verdict& verdict) {
        return verdict.result;
    }
}

// The size is taken once here and serves as the file's length for all bounds. A directory, pipe or
// device is reported as not a compound file, without being read.
CompoundFileCheck checkCompoundFile(int fd, const CompoundFileLimits& limits) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return verdictOf(CompoundFileVerdict::ReadError, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return verdictOf(CompoundFileVerdict::NotCompoundFile);
    }
    FileSource source(fd, static_cast<uint64_t>(status.st_size));
    return checkCompoundFile(source, limits);
}

}  // namespace trimora::storage_detail
