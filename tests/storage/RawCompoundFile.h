/*
 * Works out how many sectors each part needs, then fills a zeroed image in file order: header,
 * allocation table, table index sectors if needed, directory and data. Entries are written as
 * given, with no check on their links or types, so a caller can describe loops or dangling
 * references. For damage to the table itself, a caller can patch the returned bytes with putLe32
 * at rawFatEntryOffset, using the sector numbers reported in RawLayout.
 */
#pragma once

// Builds version-3 compound files byte by byte, so tests can describe
// damage that no writer would produce.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace trimora::test {

// Same value as FREE_SECTOR but for another field: this one ends a link between directory entries,
// the other marks an unused table slot.
constexpr uint32_t NO_STREAM = 0xFFFFFFFF;
constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr uint32_t FREE_SECTOR = 0xFFFFFFFF;
constexpr uint8_t RAW_STORAGE = 1;
constexpr uint8_t RAW_STREAM = 2;
constexpr uint8_t RAW_ROOT = 5;

// The links are indexes into the entries vector, since entries are written in that order. The
// defaults describe an empty stream with no relatives.
struct RawEntry {
    std::string name;
    uint8_t type = RAW_STREAM;
    uint32_t left = NO_STREAM;
    uint32_t right = NO_STREAM;
    uint32_t child = NO_STREAM;
    uint32_t start = END_OF_CHAIN;
    uint32_t size = 0;
    bool holdsData = false;  // start and size come from the file's data block
};

// Sector numbers start after the header, so sector n begins at byte 512 * (n + 1).
struct RawLayout {
    uint32_t fatSectors = 0;
    uint32_t firstDirectorySector = 0;
    uint32_t firstDataSector = 0;
};

// The low byte goes first: 0x1234 is stored as 34 12. The bytes must already exist, as the vector
// is not grown.
inline void putLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Header, allocation table, directory, then data (at least 4096 bytes, so it
// lives in regular sectors). Entry 0 should be the root.
inline std::vector<uint8_t> buildRawCompoundFile(std::vector<RawEntry> entries, const std::vector<uint8_t>& data = {},
                                                 RawLayout* layout = nullptr) {
    constexpr uint32_t sectorSize = 512;
    constexpr uint32_t perSector = sectorSize / 4;
    // Four 128-byte entries fit in a sector, rounded up: 5 entries take 2 sectors.
    const uint32_t directorySectors = static_cast<uint32_t>((entries.size() + 3) / 4);
    const uint32_t dataSectors = static_cast<uint32_t>((data.size() + sectorSize - 1) / sectorSize);
    uint32_t fatSectors = 1;
    uint32_t difatSectors = 0;
    // The table must also cover its own sectors, so its size is found by trial. With 1 directory
    // and 127 data sectors, one table sector covers 128 but 129 are needed; two cover 256, enough
    // for 130.
    for (;;) {
        // The header lists 109 table sectors and each index sector 127 more plus a link. So 110
        // gives (1 + 126) / 127 = 1, and 237 gives (128 + 126) / 127 = 2.
        difatSectors = fatSectors > 109 ? (fatSectors - 109 + perSector - 2) / (perSector - 1) : 0;
        if (fatSectors * perSector >= fatSectors + difatSectors + directorySectors + dataSectors) {
            break;
        }
        ++fatSectors;
    }
    const uint32_t firstDifat = fatSectors;
    const uint32_t firstDirectory = fatSectors + difatSectors;
    const uint32_t firstData = firstDirectory + directorySectors;
    const uint32_t totalSectors = firstData + dataSectors;

    // The extra sector is the header. The cast makes the product size_t, so it does not wrap at 32
    // bits.
    std::vector<uint8_t> file(sectorSize * (1 + static_cast<size_t>(totalSectors)), 0);
    const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), file.begin());
    putLe16(file, 0x18, 0x3E);
    putLe16(file, 0x1A, 3);
    putLe16(file, 0x1C, 0xFFFE);
    // Sizes are stored as powers of two: 9 means 512, which must match sectorSize, and the 6 below
    // means 64.
    putLe16(file, 0x1E, 9);
    putLe16(file, 0x20, 6);
    putLe32(file, 0x2C, fatSectors);
    putLe32(file, 0x30, firstDirectory);
    // Readers look for streams shorter than this in the mini stream, and none is built here, hence
    // the minimum data size.
    putLe32(file, 0x38, 4096);
    putLe32(file, 0x3C, END_OF_CHAIN);
    putLe32(file, 0x44, difatSectors > 0 ? firstDifat : END_OF_CHAIN);
    putLe32(file, 0x48, difatSectors);
    for (uint32_t i = 0; i < 109; ++i) {
        putLe32(file, 0x4C + 4 * i, i < fatSectors ? i : FREE_SECTOR);
    }
    for (uint32_t d = 0; d < difatSectors; ++d) {
        const size_t at = sectorSize * (1 + static_cast<size_t>(firstDifat + d));
        for (uint32_t i = 0; i + 1 < perSector; ++i) {
            // Continues where the header list stops: index sector 0 starts at table sector 109,
            // index sector 1 at 236.
            const uint32_t fat = 109 + d * (perSector - 1) + i;
            putLe32(file, at + 4 * i, fat < fatSectors ? fat : FREE_SECTOR);
        }
        putLe32(file, at + 4 * (perSector - 1), d + 1 < difatSectors ? firstDifat + d + 1 : END_OF_CHAIN);
    }

    auto fatAt = [&](uint32_t sector) { return sectorSize + 4 * static_cast<size_t>(sector); };
    // Runs over the whole table, so slots past the last sector are marked free instead of staying
    // 0, which would be a link to sector 0.
    for (uint32_t s = 0; s < fatSectors * perSector; ++s) {
        uint32_t value = FREE_SECTOR;
        if (s < fatSectors) {
            value = 0xFFFFFFFD;
        } else if (s < firstDirectory) {
            value = 0xFFFFFFFC;
        } else if (s < firstData) {
            // Directory sectors form one chain in file order; the data sectors below form another.
            value = s + 1 < firstData ? s + 1 : END_OF_CHAIN;
        } else if (s < totalSectors) {
            value = s + 1 < totalSectors ? s + 1 : END_OF_CHAIN;
        }
        putLe32(file, fatAt(s), value);
    }

    for (size_t i = 0; i < directorySectors * 4; ++i) {
        const size_t at = sectorSize * (1 + static_cast<size_t>(firstDirectory)) + 128 * i;
        // Padding slots keep type 0, but their links need the explicit marker because 0 would
        // point at the root.
        if (i >= entries.size()) {
            putLe32(file, at + 0x44, NO_STREAM);
            putLe32(file, at + 0x48, NO_STREAM);
            putLe32(file, at + 0x4C, NO_STREAM);
            continue;
        }
        RawEntry& entry = entries[i];
        // Each entry with this flag gets the same start and size, so several of them share one
        // chain.
        if (entry.holdsData) {
            entry.start = firstData;
            entry.size = static_cast<uint32_t>(data.size());
        }
        const size_t units = std::min<size_t>(entry.name.size(), 31);
        for (size_t c = 0; c < units; ++c) {
            // Going through uint8_t avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
            putLe16(file, at + 2 * c, static_cast<uint8_t>(entry.name[c]));
        }
        // The length is in bytes and includes the terminator: "Data" gives 2 * (4 + 1) = 10.
        putLe16(file, at + 0x40, static_cast<uint16_t>(2 * (units + 1)));
        file[at + 0x42] = entry.type;
        file[at + 0x43] = 1;  // black
        putLe32(file, at + 0x44, entry.left);
        putLe32(file, at + 0x48, entry.right);
        putLe32(file, at + 0x4C, entry.child);
        putLe32(file, at + 0x74, entry.start);
        putLe32(file, at + 0x78, entry.size);
    }
    std::copy(data.begin(), data.end(), file.begin() + sectorSize * (1 + static_cast<size_t>(firstData)));
    if (layout != nullptr) {
        *layout = {fatSectors, firstDirectory, firstData};
    }
    return file;
}

// Offset of an allocation-table entry in a file built above.
inline size_t rawFatEntryOffset(uint32_t sector) { return 512 + 4 * static_cast<size_t>(sector); }

}  // namespace trimora::test
