/*
 * Parses a compound file from its raw bytes: the header and allocation table, the mini allocation
 * table, the directory, and then the tree of storages and streams. The constructor runs these
 * steps in a fixed order, because chains can be followed only once the table is loaded and the
 * tree only once the entries are. Afterwards children(), child() and openStream() answer from the
 * collected tables, and a stream's bytes are located sector by sector when they are read. Strict
 * mode adds checks on unused fields and on sectors shared between chains. A file without the
 * signature raises NotCompoundFile, while damage found later raises CompoundDamage.
 */
#include "proof/RawCompoundFile.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "errors/Translation.h"
#include "io/LittleEndian.h"

namespace trimora::proof {

namespace {

constexpr uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;
// Marks a missing link between directory entries. FREE_SECTOR has the same value but belongs to
// the allocation table.
constexpr uint32_t NO_STREAM = 0xFFFFFFFF;
constexpr uint32_t HEADER_DIFAT_ENTRIES = 109;
constexpr uint32_t ENTRY_SIZE = 128;
constexpr uint32_t MINI_SECTOR_SIZE = 64;

// The bytes of a stream, found sector by sector through its chain.
class ChainSource : public RandomAccessSource {
public:
    // baseOffset is where sector 0 starts in base: one sector size for the file, whose header
    // comes first, and 0 for the mini stream. The caller has to pass enough sectors to cover size.
    ChainSource(std::shared_ptr<RandomAccessSource> base, uint64_t baseOffset, uint32_t sectorSize,
                std::vector<uint32_t> sectors, uint64_t size)
        : base(std::move(base)), baseOffset(baseOffset), sectorSize(sectorSize), sectors(std::move(sectors)),
          streamSize(size) {}
    uint64_t size() const override { return streamSize; }
    // Returns fewer than count bytes only when the stream ends first. Each pass of the loop serves
    // one run of adjacent sectors.
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override {
        size_t done = 0;
        while (done < count && offset < streamSize) {
            const uint64_t index = offset / sectorSize;
            const uint32_t within = static_cast<uint32_t>(offset % sectorSize);
            const uint64_t wanted = std::min<uint64_t>(count - done, streamSize - offset);
            // Sectors that follow each other in the file are read in one go.
            uint64_t last = index;
            // Take 512-byte sectors {5, 6, 9}, a size of 1536 and a read of 1000 bytes at 1000.
            // Index is 1, within 488 and wanted 536; 9 does not follow 6, so the first piece is 24
            // bytes. The second pass reads 512 bytes from sector 9, and 536 is returned.
            while ((last - index + 1) * sectorSize - within < wanted && last + 1 < sectors.size() &&
                   sectors[last + 1] == sectors[last] + 1) {
                ++last;
            }
            const size_t piece =
                static_cast<size_t>(std::min<uint64_t>(wanted, (last - index + 1) * sectorSize - within));
            const uint64_t at = baseOffset + uint64_t{sectors.at(index)} * sectorSize + within;
            const size_t got = base->readAt(at, buffer + done, piece);
            // A sector cut short by the end of the file reads as zeros.
            std::fill(buffer + done + got, buffer + done + piece, 0);
            done += piece;
            offset += piece;
        }
        return done;
    }

private:
    std::shared_ptr<RandomAccessSource> base;
    uint64_t baseOffset;
    uint32_t sectorSize;
    std::vector<uint32_t> sectors;
    uint64_t streamSize;
};

// 0xF7 is the division sign and has no capital. 0xFF is left alone as well, since its capital lies
// outside Latin-1.
char16_t upperCase(char16_t c) {
    if (c >= u'a' && c <= u'z') {
        return static_cast<char16_t>(c - 32);
    }
    // Latin-1 letters; the rest of the table barely matters for collisions.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<char16_t>(c - 32);
    }
    return c;
}

// Used for comparing siblings; the entries keep their names as stored.
std::u16string folded(std::u16string name) {
    for (char16_t& c : name) {
        c = upperCase(c);
    }
    return name;
}

constexpr uint32_t FREE_SECTOR = 0xFFFFFFFF;
constexpr uint32_t FAT_SECTOR = 0xFFFFFFFD;
constexpr uint32_t DIFAT_SECTOR = 0xFFFFFFFC;
// A stream of 4095 bytes lies in the mini stream, one of 4096 in ordinary sectors.
constexpr uint32_t MINI_CUTOFF = 4096;

}  // namespace

// Makes a name fit for a message: control characters become a visible escape, so 0x05 is shown as
// \x05, and the rest is written as UTF-8.
std::string printableName(const std::u16string& name) {
    std::string out;
    for (char16_t c : name) {
        if (c < 0x20 || c == 0x7F) {
            static const char* const HEX = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // 0xE9 becomes the two bytes 0xC3 0xA9: the upper bits go into the first, the low six
            // into the second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Surrogate halves are shown one by one: a message, not a round trip.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

RawCompoundFile::RawCompoundFile(std::shared_ptr<RandomAccessSource> source, Strictness strictness)
    : bytes(std::move(source)), strictness(strictness) {
    readHeader();
    readAllocationTable();
    readDirectory();
    walkTree();
    // Comes last because it needs the entries and the mini stream that readDirectory() sets up.
    if (strict()) {
        checkChains();
    }
}

// The header occupies the place of one sector, so with 512-byte sectors sector 3 starts at (3 + 1)
// << 9 = 2048. The buffer starts as zeros, which is what remains behind a last sector cut short.
std::vector<uint8_t> RawCompoundFile::readSector(uint32_t sector) const {
    if (sector >= sectorCount) {
        throw CompoundDamage(printed(_("sector %s lies past the end of the file"), {std::to_string(sector)}));
    }
    std::vector<uint8_t> data(sectorSize, 0);
    bytes->readAt((uint64_t{sector} + 1) << sectorShift, data.data(), sectorSize);
    return data;
}

// Checks the fixed fields, then gathers the numbers of the allocation table's sectors, first from
// the header and then from the index sectors, and finally loads the table itself.
void RawCompoundFile::readHeader() {
    uint8_t header[512] = {};
    if (bytes->size() < sizeof header || bytes->readAt(0, header, sizeof header) != sizeof header ||
        std::memcmp(header, SIGNATURE, sizeof SIGNATURE) != 0) {
        throw NotCompoundFile();
    }
    majorVersion = readLE16(header + 26);
    sectorShift = readLE16(header + 30);
    // Sectors are 512 or 4096 bytes, and the 6 stands for mini sectors of 1 << 6 = 64 bytes, the
    // size the rest of the code assumes.
    if (readLE16(header + 28) != 0xFFFE || (sectorShift != 9 && sectorShift != 12) || readLE16(header + 32) != 6) {
        throw CompoundDamage(_("compound file header: byte order or sector size not allowed"));
    }
    if (strict() && !((majorVersion == 3 && sectorShift == 9) || (majorVersion == 4 && sectorShift == 12))) {
        throw CompoundDamage(printed(_("compound file header: sector size %1$s in a file of version %2$s"),
                                     {std::to_string(1u << sectorShift), std::to_string(majorVersion)}));
    }
    // A file of 1025 bytes with 512-byte sectors has (1025 - 1) / 512 = 2 of them: a whole one
    // behind the header and one of a single byte. The cap keeps valid sector numbers below the
    // special marks.
    sectorSize = 1u << sectorShift;
    // Every sector the file holds, a last one cut short included.
    sectorCount = static_cast<uint32_t>(
        std::min<uint64_t>((bytes->size() - 1) / sectorSize, 0xFFFFFFFAu));
    fatSectors = readLE32(header + 44);
    firstDirectory = readLE32(header + 48);
    miniCutoff = readLE32(header + 56);
    firstMiniFat = readLE32(header + 60);
    miniFatSectors = readLE32(header + 64);
    firstDifat = readLE32(header + 68);
    difatSectors = readLE32(header + 72);
    // The format fixes the cutoff; a reader that took another from the
    // header would find other bytes in the same stream than one that does not.
    if (miniCutoff != MINI_CUTOFF) {
        throw CompoundDamage(printed(_("compound file header: mini stream cutoff %s, not 4096"),
                                     {std::to_string(miniCutoff)}));
    }
    // These counts steer the loops and the reservation below. Held to the sectors present, they
    // keep the table in proportion to the file.
    if (fatSectors > sectorCount || difatSectors > sectorCount || miniFatSectors > sectorCount) {
        throw CompoundDamage(_("compound file header: more allocation sectors than the file holds"));
    }
    // The header has room for 109 entries, from byte 76 up to its end at 512.
    for (uint32_t i = 0; i < HEADER_DIFAT_ENTRIES; ++i) {
        const uint32_t value = readLE32(header + 76 + 4 * i);
        if (i < fatSectors) {
            fatList.push_back(value);
        } else if (strict() && value != FREE_SECTOR) {
            throw CompoundDamage(
                printed(_("allocation table index: entry %s past its count is used"), {std::to_string(i)}));
        }
    }
    // Needed only for more than 109 table sectors. Each index sector holds entries and, in its
    // last four bytes, the number of the next one. With 300 table sectors of 512 bytes, 191
    // entries are left for the index: 127 in its first sector, 64 in its second.
    uint32_t next = firstDifat;
    std::set<uint32_t> seen;
    const uint32_t perSector = sectorSize / 4 - 1;
    while (fatList.size() < fatSectors) {
        // A link back to an earlier index sector would supply the same entries again.
        if (!seen.insert(next).second || seen.size() > difatSectors) {
            throw CompoundDamage(_("allocation table index: loop or too many sectors"));
        }
        difatList.push_back(next);
        const std::vector<uint8_t> sector = readSector(next);
        for (uint32_t i = 0; i < perSector; ++i) {
            const uint32_t value = readLE32(sector.data() + 4 * i);
            if (fatList.size() < fatSectors) {
                fatList.push_back(value);
            } else if (strict() && value != FREE_SECTOR) {
                throw CompoundDamage(_("allocation table index: an entry past its count is used"));
            }
        }
        next = readLE32(sector.data() + 4 * perSector);
    }
    // The loop stops as soon as the list is full, so whether the index ends there too is asked
    // separately. Both the end mark and the free mark are accepted as an end.
    if (strict() && (difatList.size() != difatSectors ||
                     (!difatList.empty() && next != END_OF_CHAIN && next != FREE_SECTOR) ||
                     (difatList.empty() && firstDifat != END_OF_CHAIN && firstDifat != FREE_SECTOR))) {
        throw CompoundDamage(_("allocation table index: more sectors than its count needs"));
    }
    // The position in fat is the sector number, so the sectors must be added in list order: with
    // 128 entries in each, entry 5 of the second one describes sector 133.
    fat.reserve(uint64_t{fatSectors} * (sectorSize / 4));
    for (uint32_t sectorId : fatList) {
        const std::vector<uint8_t> sector = readSector(sectorId);
        for (uint32_t i = 0; i < sectorSize / 4; ++i) {
            fat.push_back(readLE32(sector.data() + 4 * i));
        }
    }
}

// Follows the links from start and returns the sectors in stream order; a start of END_OF_CHAIN
// gives an empty list. Numbers are checked against the table, not against the file's length, so
// callers that do not go through readSector() must compare them with sectorCount themselves.
std::vector<uint32_t> RawCompoundFile::chain(uint32_t start, const std::vector<uint32_t>& table,
                                             const char* what) const {
    std::vector<uint32_t> sectors;
    uint32_t current = start;
    while (current != END_OF_CHAIN) {
        if (current >= table.size()) {
            // TRANSLATORS: %s names a part of a compound file, such as "directory" or "stream 'Data'".
            throw CompoundDamage(printed(_("%s: chain leaves the allocation table"), {what}));
        }
        // A chain without repeats cannot be longer than the table. One more link after that many
        // proves a loop, without keeping a set of visited sectors.
        if (sectors.size() >= table.size()) {
            throw CompoundDamage(printed(_("%s: chain loops"), {what}));
        }
        sectors.push_back(current);
        current = table[current];
    }
    return sectors;
}

// The mini table is laid out like the big one, but its entries link 64-byte pieces of the mini
// stream. With a count of zero the start field is not looked at and the table stays empty.
void RawCompoundFile::readAllocationTable() {
    // Mini allocation table: its own chain in the big table.
    if (miniFatSectors > 0) {
        const std::vector<uint32_t> sectors = chain(firstMiniFat, fat, _("mini allocation table"));
        if (strict() && sectors.size() != miniFatSectors) {
            const char* const text =
                translatePlural("mini allocation table: chain of %1$s sector, header counts %2$s",
                                "mini allocation table: chain of %1$s sectors, header counts %2$s", sectors.size());
            throw CompoundDamage(printed(text, {std::to_string(sectors.size()), std::to_string(miniFatSectors)}));
        }
        for (uint32_t sectorId : sectors) {
            const std::vector<uint8_t> sector = readSector(sectorId);
            for (uint32_t i = 0; i < sectorSize / 4; ++i) {
                miniFat.push_back(readLE32(sector.data() + 4 * i));
            }
        }
    }
}

// Unused entries are stored too, because the links between entries are positions in this list.
void RawCompoundFile::readDirectory() {
    const std::vector<uint32_t> sectors = chain(firstDirectory, fat, _("directory"));
    // Unused slots count here as well; walkTree() applies MAX_ENTRIES to the entries it reaches.
    if (uint64_t{sectors.size()} * (sectorSize / ENTRY_SIZE) > MAX_ENTRIES * 4) {
        throw CompoundDamage(_("directory: too many entries"));
    }
    for (uint32_t sectorId : sectors) {
        const std::vector<uint8_t> sector = readSector(sectorId);
        for (uint32_t at = 0; at + ENTRY_SIZE <= sectorSize; at += ENTRY_SIZE) {
            const uint8_t* raw = sector.data() + at;
            RawEntry entry;
            const uint16_t nameLength = readLE16(raw + 64);
            entry.type = raw[66];
            // The entry is added at the end of the pass, so entries.size() is still its own number
            // here.
            auto where = [&] { return printed(_("directory entry %s"), {std::to_string(entries.size())}); };
            // The repair never reads the root's name; a strict reader does.
            const bool nameRead = strict() || !entries.empty();
            if (entry.type != 0 && !nameRead) {
                // The root's name is taken as far as it goes, with no complaint about its length.
                // The stored length may be too large, so it is cut to the 64 bytes of the name
                // field.
                for (uint32_t i = 0; i < std::min<uint32_t>(nameLength, 64) / 2u && readLE16(raw + 2 * i) != 0; ++i) {
                    entry.name += static_cast<char16_t>(readLE16(raw + 2 * i));
                }
            } else if (entry.type != 0) {
                // The length counts bytes and includes the terminator, so \"Data\" has 10.
                if (nameLength < 2 || nameLength > 64 || nameLength % 2 != 0) {
                    throw CompoundDamage(
                        printed(_("%1$s: name length %2$s not allowed"), {where(), std::to_string(nameLength)}));
                }
                bool terminated = false;
                for (uint32_t i = 0; i < nameLength / 2u; ++i) {
                    const char16_t c = readLE16(raw + 2 * i);
                    if (c == 0) {
                        terminated = true;
                        break;
                    }
                    entry.name += c;
                }
                if (!terminated) {
                    throw CompoundDamage(printed(_("%s: no terminator within the name's length"), {where()}));
                }
                // A zero character before the end would leave characters behind it that the name
                // does not show; the exact length rules that out.
                if (strict() && nameLength != 2 * (entry.name.size() + 1)) {
                    throw CompoundDamage(printed(translatePlural("%1$s: name length %2$s for a name of %3$s character",
                                                                 "%1$s: name length %2$s for a name of %3$s characters",
                                                                 entry.name.size()),
                                                 {where(), std::to_string(nameLength),
                                                  std::to_string(entry.name.size())}));
                }
            } else if (strict() && std::any_of(raw, raw + ENTRY_SIZE, [](uint8_t b) { return b != 0; }) &&
                       !(readLE32(raw + 68) == NO_STREAM && readLE32(raw + 72) == NO_STREAM &&
                         readLE32(raw + 76) == NO_STREAM &&
                         std::all_of(raw, raw + 68, [](uint8_t b) { return b == 0; }) &&
                         std::all_of(raw + 80, raw + ENTRY_SIZE, [](uint8_t b) { return b == 0; }))) {
                // Unused entries hold nothing, or only "no link" in their links.
                throw CompoundDamage(printed(_("%s: unused, but not empty"), {where()}));
            }
            // Links are taken as they are; walkTree() checks them when it follows them.
            entry.left = readLE32(raw + 68);
            entry.right = readLE32(raw + 72);
            entry.child = readLE32(raw + 76);
            std::copy(raw + 80, raw + 96, entry.classId.begin());
            entry.start = readLE32(raw + 116);
            // In version 3 only the lower half counts as the size. Strict mode also requires the
            // upper half to be zero.
            entry.size = majorVersion == 3 ? readLE32(raw + 120) : readLE64(raw + 120);
            if (strict() && majorVersion == 3 && readLE32(raw + 124) != 0) {
                throw CompoundDamage(printed(_("%s: size beyond 32 bits in a file of version 3"), {where()}));
            }
            entries.push_back(std::move(entry));
        }
    }
    if (entries.empty() || entries[0].type != RawEntry::ROOT) {
        throw CompoundDamage(_("directory: no root entry"));
    }
    const RawEntry& rootEntry = entries[0];
    if (rootEntry.left != NO_STREAM || rootEntry.right != NO_STREAM) {
        throw CompoundDamage(_("directory: the root entry has siblings"));
    }
    // The root's start and size describe the mini stream, which holds the small streams. With a
    // size of zero miniStream stays null, and openStream() refuses small streams that are not
    // empty.
    if (rootEntry.size > 0) {
        std::vector<uint32_t> sectors = chain(rootEntry.start, fat, _("mini stream"));
        if (uint64_t{sectors.size()} * sectorSize < rootEntry.size) {
            throw CompoundDamage(_("mini stream: chain shorter than its size"));
        }
        // ChainSource does not compare its sectors with the end of the file, so that is settled
        // before it is built.
        if (std::any_of(sectors.begin(), sectors.end(), [&](uint32_t s) { return s >= sectorCount; })) {
            throw CompoundDamage(_("mini stream: sector past the end of the file"));
        }
        miniStream = std::make_shared<ChainSource>(bytes, sectorSize, sectorSize, std::move(sectors), rootEntry.size);
    }
}

// Every entry is reached once from the root, or it is not in use; names
// are checked against their siblings through one sorted index per storage.
void RawCompoundFile::walkTree() {
    // Both lists are indexed by entry number, like entries itself; entries that are not storages
    // keep empty ones.
    childLists.assign(entries.size(), {});
    childByName.assign(entries.size(), {});
    std::vector<uint8_t> reached(entries.size(), 0);
    reached[0] = 1;
    size_t used = 1;
    // Storages still to be visited, with their depth; the root has 0. A list instead of recursion
    // keeps the call stack flat however deeply they nest.
    std::vector<std::pair<uint32_t, size_t>> storages{{0, 0}};
    while (!storages.empty()) {
        const auto [storage, depth] = storages.back();
        storages.pop_back();
        std::set<std::u16string> names;
        std::vector<uint32_t>& list = childLists[storage];
        // The children of a storage form a binary tree through their left and right links, and
        // child names its top.
        std::vector<uint32_t> pending{entries[storage].child};
        while (!pending.empty()) {
            const uint32_t id = pending.back();
            pending.pop_back();
            if (id == NO_STREAM) {
                continue;
            }
            // Entry 0 is the root, which cannot be inside a storage.
            if (id == 0 || id >= entries.size()) {
                throw CompoundDamage(printed(_("directory tree: entry %s does not exist"), {std::to_string(id)}));
            }
            // The marks cover the whole file, so this stops a cycle of links as well as an entry
            // placed in two storages.
            if (reached[id]) {
                throw CompoundDamage(printed(_("directory tree: entry %s is reached twice"), {std::to_string(id)}));
            }
            reached[id] = 1;
            // The first limit counts entries over all storages, root included; the second applies
            // to one storage.
            if (++used > MAX_ENTRIES || list.size() >= MAX_CHILDREN) {
                throw CompoundDamage(_("directory tree: too many elements"));
            }
            const RawEntry& entry = entries[id];
            if (entry.type != RawEntry::STORAGE && entry.type != RawEntry::STREAM) {
                throw CompoundDamage(
                    printed(_("directory tree: entry %s is neither stream nor storage"), {std::to_string(id)}));
            }
            if (entry.name.empty()) {
                throw CompoundDamage(printed(_("directory tree: entry %s has an empty name"), {std::to_string(id)}));
            }
            // Siblings that differ only in case count as the same name here, although the index
            // filled below keeps the stored spelling.
            if (!names.insert(folded(entry.name)).second) {
                throw CompoundDamage(
                    printed(_("directory tree: two elements named '%s'"), {printableName(entry.name)}));
            }
            // Holding the size to the file's length also keeps the rounding up in checkChains()
            // from overflowing.
            if (entry.type == RawEntry::STREAM && (entry.child != NO_STREAM || entry.size > bytes->size())) {
                throw CompoundDamage(
                    printed(_("directory tree: stream '%s' does not hold together"), {printableName(entry.name)}));
            }
            if (entry.type == RawEntry::STORAGE) {
                if (depth + 1 > MAX_DEPTH) {
                    throw CompoundDamage(_("directory tree: storages nested too deeply"));
                }
                storages.emplace_back(id, depth + 1);
            }
            list.push_back(id);
            childByName[storage].emplace(entry.name, id);
            // The left link is added last and so taken first. An entry 5 with 3 on its left and 8
            // on its right gives the list 5, 3, 8.
            pending.push_back(entry.right);
            pending.push_back(entry.left);
        }
    }
    if (strict()) {
        for (size_t id = 1; id < entries.size(); ++id) {
            if (!reached[id] && entries[id].type != 0) {
                throw CompoundDamage(
                    printed(_("directory: entry %s is in use but in no storage"), {std::to_string(id)}));
            }
        }
    }
}

// owners is carried from call to call, so a sector is refused whether another chain has it or the
// same list names it twice.
void RawCompoundFile::claim(std::vector<uint8_t>& owners, const std::vector<uint32_t>& sectors,
                            const std::string& what) const {
    for (uint32_t sector : sectors) {
        if (sector >= owners.size()) {
            throw CompoundDamage(printed(_("%s: sector past the end of the file"), {what}));
        }
        if (owners[sector]) {
            throw CompoundDamage(
                printed(_("%1$s: sector %2$s belongs to another chain too"), {what, std::to_string(sector)}));
        }
        owners[sector] = 1;
    }
}

// No sector serves two purposes and no chain runs past what its size needs:
// a reader that follows a chain further, or reads one sector for another,
// sees what every other reader sees.
void RawCompoundFile::checkChains() {
    // Large enough for any number that chain() can return from fat. A stream's sectors are
    // compared with the end of the file in openStream().
    std::vector<uint8_t> owners(std::max<size_t>(sectorCount, fat.size()), 0);
    // A sector of the allocation table or its index is in no chain: its own entry in fat holds a
    // mark in place of a link.
    auto marked = [&](const std::vector<uint32_t>& sectors, uint32_t mark, const char* what) {
        for (uint32_t sector : sectors) {
            if (sector >= fat.size() || fat[sector] != mark) {
                throw CompoundDamage(
                    printed(_("%1$s: sector %2$s not marked as such"), {what, std::to_string(sector)}));
            }
        }
    };
    marked(fatList, FAT_SECTOR, _("allocation table"));
    marked(difatList, DIFAT_SECTOR, _("allocation table index"));
    claim(owners, fatList, _("allocation table"));
    claim(owners, difatList, _("allocation table index"));
    claim(owners, chain(firstDirectory, fat, _("directory")), _("directory"));
    if (miniFatSectors > 0) {
        claim(owners, chain(firstMiniFat, fat, _("mini allocation table")), _("mini allocation table"));
    }
    // Rounds up: 1025 bytes in units of 512 need (1025 + 511) / 512 = 3.
    auto needed = [](uint64_t size, uint64_t unit) { return (size + unit - 1) / unit; };
    const uint64_t miniSectors = miniStream ? miniStream->size() / MINI_SECTOR_SIZE : 0;
    std::vector<uint8_t> miniOwners(miniSectors, 0);
    const RawEntry& rootEntry = entries[0];
    if (rootEntry.size > 0) {
        const std::vector<uint32_t> sectors = chain(rootEntry.start, fat, _("mini stream"));
        // readDirectory() has already refused a chain that is too short, so a difference here
        // means one that is too long.
        if (sectors.size() != needed(rootEntry.size, sectorSize)) {
            throw CompoundDamage(_("mini stream: chain longer than its size needs"));
        }
        claim(owners, sectors, _("mini stream"));
    }
    for (size_t id = 1; id < entries.size(); ++id) {
        const RawEntry& entry = entries[id];
        if (entry.type != RawEntry::STREAM || entry.size == 0) {
            continue;
        }
        const std::string what = printed(_("stream '%s'"), {printableName(entry.name)});
        const bool mini = entry.size < MINI_CUTOFF;
        const std::vector<uint32_t> sectors = chain(entry.start, mini ? miniFat : fat, what.c_str());
        // Unlike openStream(), which accepts spare sectors at the end, this demands the exact
        // number: 64 mini sectors for 4095 bytes, 8 sectors of 512 for 4096.
        if (sectors.size() != needed(entry.size, mini ? MINI_SECTOR_SIZE : sectorSize)) {
            throw CompoundDamage(printed(translatePlural("%1$s: chain of %2$s sectors for %3$s byte",
                                                         "%1$s: chain of %2$s sectors for %3$s bytes", entry.size),
                                         {what, std::to_string(sectors.size()), std::to_string(entry.size)}));
        }
        // Mini sectors are numbered within the mini stream, so mini sector 5 and sector 5 are
        // different places and need separate marks.
        claim(mini ? miniOwners : owners, sectors, what);
    }
}

// Gives entry numbers in the order of the walk, not sorted by name. The reference is good as long
// as this object lives.
const std::vector<uint32_t>& RawCompoundFile::children(uint32_t storage) const { return childLists.at(storage); }

// The name must match exactly, case included.
std::optional<uint32_t> RawCompoundFile::child(uint32_t storage, const std::u16string& name) const {
    const auto& index = childByName.at(storage);
    const auto it = index.find(name);
    return it == index.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

// Checks the chain before handing out a source, since outside strict mode nothing has looked at it
// yet. The entry's type is not examined, so index should come from a stream entry.
std::shared_ptr<RandomAccessSource> RawCompoundFile::openStream(uint32_t index) const {
    const RawEntry& entry = entries.at(index);
    const std::string what = printed(_("stream '%s'"), {printableName(entry.name)});
    // An empty stream has no sectors, so its start field is ignored.
    if (entry.size == 0) {
        return std::make_shared<MemorySource>(std::vector<uint8_t>{});
    }
    if (entry.size < miniCutoff) {
        if (!miniStream) {
            throw CompoundDamage(printed(_("%s: lies in a mini stream the file does not have"), {what}));
        }
        std::vector<uint32_t> sectors = chain(entry.start, miniFat, what.c_str());
        // These sectors are measured against the mini stream, not the file.
        const uint64_t miniSectors = miniStream->size() / MINI_SECTOR_SIZE;
        if (uint64_t{sectors.size()} * MINI_SECTOR_SIZE < entry.size ||
            std::any_of(sectors.begin(), sectors.end(), [&](uint32_t s) { return s >= miniSectors; })) {
            throw CompoundDamage(printed(_("%s: chain cannot hold its size"), {what}));
        }
        // Reads go through two chains: mini sector 10 is byte 640 of the mini stream, which with
        // 512-byte sectors is byte 128 of the second sector in the mini stream's own chain.
        return std::make_shared<ChainSource>(miniStream, 0, MINI_SECTOR_SIZE, std::move(sectors), entry.size);
    }
    std::vector<uint32_t> sectors = chain(entry.start, fat, what.c_str());
    if (uint64_t{sectors.size()} * sectorSize < entry.size) {
        throw CompoundDamage(printed(_("%s: chain shorter than its size"), {what}));
    }
    for (uint32_t sector : sectors) {
        if (sector >= sectorCount) {
            throw CompoundDamage(printed(_("%s: sector past the end of the file"), {what}));
        }
    }
    // The source shares ownership of the file's bytes and has its own sector list, so it can be
    // used after this object is gone.
    return std::make_shared<ChainSource>(bytes, sectorSize, sectorSize, std::move(sectors), entry.size);
}

}  // namespace trimora::proof
