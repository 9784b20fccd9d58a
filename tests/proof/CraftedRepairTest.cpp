// Crafted repaired files, one row each: what every reader must read alike is
// refused (a difference, or unreadable), and correct repairs laid out in
// other ways are proven.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <map>
#include <tuple>

#include "io/LittleEndian.h"
#include "proof/RepairProof.h"
#include "repair/FixFile.h"
#include "support/PptBuilder.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using proof::ProofResult;
using proof::proveRepair;
using test::Bytes;

// A repaired file taken apart: its document stream as persist objects in
// stream order and the newest edit, the rest of its tree as it is.
struct Parts {
    ClassId rootClass{};
    // Bytes 16 to 19 hold the offset of the newest edit, which assemble sets again because the
    // layout moves.
    Bytes currentUser;
    std::vector<std::pair<uint32_t, Bytes>> objects;  // id, record bytes, in stream order
    Bytes edit;                                       // the 28 body bytes
    // Names are paths from the root, with a slash between storages. The root's own two
    // presentation streams are not in here.
    std::vector<std::pair<std::string, Bytes>> streams;
    std::vector<std::pair<std::string, ClassId>> storages;

    // Knobs for crafted layouts.
    std::vector<Bytes> unlisted;  // objects after the listed ones that the directory does not name
    // Can name an id that is listed already, which the normal directory cannot express because it
    // is built from a map.
    std::vector<std::pair<uint32_t, size_t>> extraEntries;  // (id, index into unlisted), listed last
    bool keepSeed = false;        // edit's persistIdSeed as set, not the highest id
    Bytes gapAfterFirst;          // bytes between the first object and the next
    uint32_t listFrom = 0;        // the directory lists ids from this one first, then the lower ones
    bool streamsFirst = false;    // the other streams written before the document
};

// Walks the tree depth first, noting a storage before its contents. The path is empty only at the
// root, so a stream called Current User inside a storage is kept like any other.
void collect(const CompoundEntry& entry, const std::string& path, Parts& parts) {
    for (const CompoundEntry& child : entry.children) {
        const std::string name = path + child.name;
        if (child.isStorage) {
            parts.storages.emplace_back(name, child.classId);
            collect(child, name + "/", parts);
        } else if (path.empty() && (child.name == "Current User" || child.name == "PowerPoint Document")) {
            continue;
        } else {
            parts.streams.emplace_back(name, child.data);
        }
    }
}

// Reads a file into Parts by following Current User to the newest edit and from there the
// directory. Both presentation streams must exist, as the lookups are used without a check.
Parts takeApart(const std::string& path) {
    const CompoundEntry tree = readCompoundTree(path);
    Parts parts;
    parts.rootClass = tree.classId;
    collect(tree, "", parts);
    parts.currentUser = tree.child("Current User")->data;
    const Bytes& stream = tree.child("PowerPoint Document")->data;
    const test::ParsedDocument parsed = test::parseDocument(stream, readLE32(parts.currentUser.data() + 16));
    // The directory maps ids to offsets, so sorting by offset recovers the order of the objects in
    // the stream.
    std::vector<std::pair<uint32_t, uint32_t>> byOffset;
    for (const auto& [id, offset] : parsed.directory) {
        byOffset.emplace_back(offset, id);
    }
    std::sort(byOffset.begin(), byOffset.end());
    for (const auto& [offset, id] : byOffset) {
        const uint32_t length = readLE32(stream.data() + offset + 4);
        parts.objects.emplace_back(id, Bytes(stream.begin() + offset, stream.begin() + offset + 8 + length));
    }
    parts.edit = parsed.userEdit;
    // The directory lists from the id it lists first, as it was read.
    const uint32_t directory = readLE32(parts.edit.data() + 12);
    // The directory offset is at byte 12 of the edit body. Behind the 8-byte record header comes
    // the first run, whose lower 20 bits are its first id and upper 12 bits its count: 0x00200002
    // starts at id 2 with two entries.
    parts.listFrom = readLE32(stream.data() + directory + 8) & 0xFFFFF;
    return parts;
}

// Builds a complete file from Parts: objects, unlisted objects, directory, edit, in this order.
// Offsets are worked out anew, so a test may reorder or resize records without repairing
// references. At least one object is needed, because the highest id is taken from the map.
Bytes assemble(const Parts& parts) {
    Bytes stream;
    std::map<uint32_t, uint32_t> offsets;
    for (const auto& [id, record] : parts.objects) {
        offsets[id] = static_cast<uint32_t>(stream.size());
        stream.insert(stream.end(), record.begin(), record.end());
        // The gap goes behind the first object only and is covered by no record, while the offsets
        // of later objects already take it into account.
        if (id == parts.objects.front().first) {
            stream.insert(stream.end(), parts.gapAfterFirst.begin(), parts.gapAfterFirst.end());
        }
    }
    std::vector<uint32_t> unlistedOffsets;
    for (const Bytes& record : parts.unlisted) {
        unlistedOffsets.push_back(static_cast<uint32_t>(stream.size()));
        stream.insert(stream.end(), record.begin(), record.end());
    }
    Bytes directory;
    // Packs neighbouring ids into runs. For ids 1 to 3 listed from 2, the words are 0x00200002,
    // the offsets of 2 and 3, then 0x00100001 and the offset of 1.
    auto listRuns = [&](auto begin, auto last) {
        for (auto it = begin; it != last;) {
            auto end = it;
            uint32_t count = 0;
            while (end != last && end->first == it->first + count) {
                ++end;
                ++count;
            }
            test::appendLE32(directory, it->first | (count << 20));
            for (; it != end; ++it) {
                test::appendLE32(directory, it->second);
            }
        }
    };
    // Ids from listFrom upwards come first and the lower ones after them. With listFrom 0 the
    // second call has nothing to list and the order is plainly ascending.
    listRuns(offsets.lower_bound(parts.listFrom), offsets.end());
    listRuns(offsets.begin(), offsets.lower_bound(parts.listFrom));
    // Each extra entry is a run of one. Coming last, it is the second listing of an id that is in
    // the map already.
    for (const auto& [id, index] : parts.extraEntries) {
        test::appendLE32(directory, id | (1u << 20));
        test::appendLE32(directory, unlistedOffsets.at(index));
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(stream.size());
    test::appendLE16(stream, 0);
    test::appendLE16(stream, 0x1772);
    test::appendLE32(stream, static_cast<uint32_t>(directory.size()));
    stream.insert(stream.end(), directory.begin(), directory.end());
    const uint32_t editOffset = static_cast<uint32_t>(stream.size());
    // Works on a copy, because the directory offset and the seed depend on this layout and Parts
    // stays as the caller made it.
    Bytes edit = parts.edit;
    writeLE32(edit.data() + 12, directoryOffset);
    if (!parts.keepSeed) {
        // The seed is the highest listed id unless the test wants its own value to survive.
        writeLE32(edit.data() + 20, offsets.rbegin()->first);
    }
    test::appendLE16(stream, 0);
    test::appendLE16(stream, 0x0FF5);
    test::appendLE32(stream, static_cast<uint32_t>(edit.size()));
    stream.insert(stream.end(), edit.begin(), edit.end());

    test::PptFile file;
    file.rootClassId = parts.rootClass;
    file.currentUser = parts.currentUser;
    // Must follow the layout of the stream, since Current User points at the edit record, not at
    // the start of its body.
    writeLE32(file.currentUser->data() + 16, editOffset);
    file.storages = parts.storages;
    if (parts.streamsFirst) {
        // Written by hand: other streams first, then the presentation's.
        file.streams = parts.streams;
        file.streams.emplace_back("PowerPoint Document", stream);
        // Both presentation streams are in the stream list by now, so the builder is kept from
        // adding its own.
        file.document.reset();
        file.withCurrentUser = false;
        file.streams.insert(file.streams.begin(), {"Current User", *file.currentUser});
        std::reverse(file.streams.begin(), file.streams.end());
    } else {
        file.document = stream;
        file.streams = parts.streams;
    }
    return file.bytes();
}

// Where things are in a compound file, for patches no writer would make.
struct CompoundMap {
    // Reads the header, the allocation table and the directory chain, so that tests can find the
    // bytes to patch. It expects a well-formed file; a sector number outside the table makes at()
    // throw.
    explicit CompoundMap(const Bytes& bytes) : bytes(bytes) {
        sectorSize = 1u << readLE16(bytes.data() + 30);
        const uint32_t fatCount = readLE32(bytes.data() + 44);
        // The header has room for 109 allocation sectors and further ones are not followed. With
        // 512-byte sectors, 109 x 128 x 512 bytes is about 7 MB, far more than these decks need.
        for (uint32_t i = 0; i < fatCount && i < 109; ++i) {
            const uint32_t sector = readLE32(bytes.data() + 76 + 4 * i);
            for (uint32_t j = 0; j < sectorSize / 4; ++j) {
                fat.push_back(readLE32(bytes.data() + offsetOf(sector) + 4 * j));
            }
        }
        // Directory sectors form a chain through the allocation table that ends with 0xFFFFFFFE.
        // Each sector holds entries of 128 bytes, unused ones included.
        for (uint32_t sector = readLE32(bytes.data() + 48); sector != 0xFFFFFFFE; sector = fat.at(sector)) {
            for (uint32_t at = 0; at < sectorSize; at += 128) {
                entries.push_back(offsetOf(sector) + at);
            }
        }
    }
    // The header takes the place of one sector, so sector 0 starts at sectorSize. The sum is done
    // in size_t to keep it from wrapping at 32 bits.
    size_t offsetOf(uint32_t sector) const { return (size_t{sector} + 1) * sectorSize; }
    // The directory entry of the element with this name.
    size_t entry(const std::string& name) const {
        for (size_t at : entries) {
            const uint16_t length = readLE16(bytes.data() + at + 64);
            // The stored length is in bytes and includes the two-byte terminator: Big1 has 2 x (4
            // + 1) = 10. A zero type byte marks an unused entry.
            if (length == 2 * (name.size() + 1) && bytes[at + 66] != 0) {
                bool same = true;
                for (size_t i = 0; i < name.size(); ++i) {
                    same = same && readLE16(bytes.data() + at + 2 * i) == static_cast<uint8_t>(name[i]);
                }
                if (same) {
                    return at;
                }
            }
        }
        throw std::runtime_error("no entry " + name);
    }
    // A reference, so the bytes must outlive the map. Patches made to them afterwards show through
    // it, but the offsets and the table were read once and are not updated.
    const Bytes& bytes;
    uint32_t sectorSize = 512;
    std::vector<uint32_t> fat;
    std::vector<size_t> entries;
};

// The storage record of the embedded presentation, in a taken-apart file.
Bytes& storageRecord(Parts& parts) {
    for (auto& [id, record] : parts.objects) {
        if (readLE16(record.data() + 2) == 0x1011) {
            return record;
        }
    }
    throw std::runtime_error("no storage record");
}

// Keeps the record type in bytes 2 and 3 and replaces the rest: version and instance word, length
// and body. The body must be a separate copy, since the old one is cut off first.
void setStorageRecord(Bytes& record, uint16_t verAndInstance, const Bytes& body) {
    record.resize(8);
    writeLE16(record.data(), verAndInstance);
    writeLE32(record.data() + 4, static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
}

// Fits the compressed form only: 8 header bytes and the 4-byte uncompressed size come before the
// zlib stream.
Bytes inflatedStorage(const Bytes& record) {
    return test::zlibDecompress(Bytes(record.begin() + 12, record.end()));
}

class CraftedRepairTest : public ::testing::Test {
protected:
    // Builds an original deck with an embedded one and lets the tool repair it. The three expected
    // shapes are the two flattened ones outside and the one in the embedding. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override {
        test::DeckContents nested;
        nested.flattened = 1;
        nested.withPicture = 1;
        test::DeckContents outer;
        outer.flattened = 2;
        outer.withPicture = 1;
        outer.plain = 1;
        outer.embedded = {test::deckBytes(nested)};
        test::PptFile file = test::deck(outer);
        // 4608 bytes are nine sectors of 512 and above the 4096-byte cutoff, so Big1 and Big2 get
        // chains of their own in ordinary sectors. Their content is the same, so a test that joins
        // the chains changes no data.
        Bytes big(4608);
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<uint8_t>(i * 7);
        }
        file.streams.emplace_back("Pictures", Bytes{1, 2, 3, 4});
        file.streams.emplace_back("Big1", big);
        file.streams.emplace_back("Big2", big);
        file.storages.emplace_back("ObjectPool", ClassId{0x11, 0x22});
        file.streams.emplace_back("ObjectPool/Contents", Bytes(100, 9));
        // The document container takes id 2 and the slide id 1 (nothing
        // refers to the slide by id), and the directory lists the document
        // first: the tool writes the objects from its id on (2, 3, 1),
        // earlier releases in ascending order.
        Parts deck = takeApart(write("built.ppt", file.bytes()));
        ASSERT_EQ(deck.listFrom, 1u);
        // Swaps ids 1 and 2 and leaves the others, so that the document container no longer has
        // the lowest id and the listing order becomes visible.
        for (auto& [id, record] : deck.objects) {
            id = id == 1 ? 2 : id == 2 ? 1 : id;
        }
        deck.listFrom = 2;
        original = write("original.ppt", assemble(deck));
        FixFile fixer;
        std::string message;
        own = scratch.file("own.ppt");
        ASSERT_EQ(fixer.fix(original, own, message), FIX_REPAIRED) << message;
        ASSERT_EQ(fixer.getShapes().size(), 3u);
    }
    // Overwrites a file of the same name, which lets each table row reuse one crafted file.
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = scratch.file(name);
        test::writeFileBytes(path, bytes);
        return path;
    }
    test::ScratchDir scratch;
    std::string original;
    std::string own;
};

TEST_F(CraftedRepairTest, CorrectRepairsLaidOutOtherwiseAreProven) {
    struct Row {
        const char* name;
        std::function<void(Parts&)> change;
        bool streamsFirst;
    };
    const std::vector<Row> rows{
        {"the tool's own repair, written again by another writer", [](Parts&) {}, false},
        {"another directory tree and sector order", [](Parts&) {}, true},
        {"persist objects in another order",
         [](Parts& p) { std::reverse(p.objects.begin(), p.objects.end()); }, false},
        {"objects in ascending persist ids, as earlier releases wrote them",
         [](Parts& p) {
             std::sort(p.objects.begin(), p.objects.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
         },
         false},
        {"embedded presentation stored, not compressed",
         [](Parts& p) {
             // Instance 0 means stored: the body is the plain file without a size in front. The
             // content is inflated into a copy before the record is overwritten.
             Bytes& record = storageRecord(p);
             const uint16_t version = readLE16(record.data()) & 0xF;
             setStorageRecord(record, version, inflatedStorage(record));
         },
         false},
        {"embedded presentation compressed otherwise",
         [](Parts& p) {
             Bytes& record = storageRecord(p);
             const Bytes inflated = inflatedStorage(record);
             // The compressed form needs the 4-byte uncompressed size first, and 0x10 sets
             // instance 1 while the version nibble is kept.
             Bytes body = test::le32(static_cast<uint32_t>(inflated.size()));
             const Bytes compressed = test::zlibCompress(inflated);
             body.insert(body.end(), compressed.begin(), compressed.end());
             setStorageRecord(record, static_cast<uint16_t>((readLE16(record.data()) & 0xF) | 0x10), body);
         },
         false},
    };
    // Otherwise the ascending and reversed rows below might rewrite the order the file already
    // has.
    ASSERT_EQ(takeApart(own).objects.front().first, 2u) << "the tool writes the document first";
    // The tool's own output sets the standard: each variant must yield the same shapes in the same
    // order, not just succeed.
    const std::vector<RepairedShape> expected = proveRepair(original, own).shapes;
    ASSERT_EQ(expected.size(), 3u) << proveRepair(original, own).message;
    for (const Row& row : rows) {
        // Taken apart anew for each row, so that no change carries over to the next.
        Parts parts = takeApart(own);
        parts.streamsFirst = row.streamsFirst;
        row.change(parts);
        const ProofResult proof = proveRepair(original, write("crafted.ppt", assemble(parts)));
        EXPECT_EQ(proof.exitCode(), 0) << row.name << ": " << proof.message;
        EXPECT_EQ(proof.shapes, expected) << row.name;
    }
}

TEST_F(CraftedRepairTest, WhatReadersCouldReadOtherwiseIsADifference) {
    struct Row {
        const char* name;
        std::function<void(Parts&)> change;          // on the document's parts
        std::function<void(Bytes&)> patch;           // then on the file's bytes
        const char* names;                           // what the message must name
    };
    auto none = [](Parts&) {};
    auto asIs = [](Bytes&) {};
    const std::vector<Row> rows{
        {"a persist id listed twice: another document container listed second",
         [](Parts& p) {
             // Starts as the first object and becomes the document container, whatever place that
             // has in the stream.
             Bytes copy = p.objects.front().second;
             for (const auto& [id, record] : p.objects) {
                 if (id == 2) {
                     copy = record;
                 }
             }
             // Byte 40 is byte 32 of the body, behind the header, so the copy remains a
             // well-formed record of the same length.
             copy[40] ^= 1;
             p.unlisted.push_back(copy);
             p.extraEntries.emplace_back(2, 0);
         },
         asIs, "persist id 2 is listed twice"},
        {"bytes hidden between persist objects", [](Parts& p) { p.gapAfterFirst = Bytes(16, 0); }, asIs,
         "bytes between persist objects"},
        {"bytes hidden after the persist objects", [](Parts& p) { p.unlisted.push_back(Bytes(16, 0)); }, asIs,
         "bytes between the persist objects and the persist directory"},
        {"the directory lists another object before the document container",
         [](Parts& p) { p.listFrom = 1; }, asIs,
         "the persist directory lists persist id 1 first, not the document container (2)"},
        {"persistIdSeed far beyond the highest id",
         [](Parts& p) {
             // Without keepSeed, assemble would put the highest id back. 0xFFFFF is 1048575, the
             // number the message has to show.
             p.keepSeed = true;
             writeLE32(p.edit.data() + 20, 0xFFFFF);
         },
         asIs, "persist id seed 1048575"},
        {"docPersistIdRef not 1", [](Parts& p) { writeLE32(p.edit.data() + 16, 2); }, asIs,
         "document persist reference"},
        {"an older user edit behind the newest", [](Parts& p) { writeLE32(p.edit.data() + 8, 4); }, asIs,
         "more than one user edit"},
        {"Current User longer than a repair writes it", [](Parts& p) { p.currentUser.resize(p.currentUser.size() + 8); },
         asIs, "Current User: "},
        {"mini stream cutoff 0x10000 in the header", none, [](Bytes& b) { writeLE32(b.data() + 56, 0x10000); },
         "mini stream cutoff 65536"},
        {"sector size not of the version", none, [](Bytes& b) { writeLE16(b.data() + 26, 4); },
         "sector size 512 in a file of version 4"},
        {"a name length two bytes longer than the name", none,
         [](Bytes& b) {
             // Pictures has eight characters, so the correct length is 2 x (8 + 1) = 18. The value
             // 20 claims one character more than the name has.
             const size_t at = CompoundMap(b).entry("Pictures");
             writeLE16(b.data() + at + 64, 20);
         },
         "name length 20 for a name of 8 characters"},
        {"a name without a terminator within its length", none,
         [](Bytes& b) {
             // 16 bytes cover exactly the eight characters and leave the terminator outside.
             const size_t at = CompoundMap(b).entry("Pictures");
             writeLE16(b.data() + at + 64, 16);
         },
         "no terminator"},
        {"one sector in two chains", none,
         [](Bytes& b) {
             // Byte 116 of an entry is the first sector of its stream. Big2 now starts where Big1
             // does, and as both hold the same bytes, only the ownership of the sectors gives it
             // away.
             const CompoundMap map(b);
             const size_t first = map.entry("Big1");
             const size_t second = map.entry("Big2");
             writeLE32(b.data() + second + 116, readLE32(b.data() + first + 116));
         },
         "belongs to another chain too"},
        {"a chain longer than its size needs", none,
         [](Bytes& b) {
             // Lowers the size from 4608 to 4096, which needs eight sectors while the chain still
             // has nine. 4096 is just not below the cutoff, so the stream is still looked for in
             // ordinary sectors.
             const size_t at = CompoundMap(b).entry("Big1");
             writeLE32(b.data() + at + 120, 4096);
         },
         "chain of 9 sectors for 4096 bytes"},
        {"an allocation-index entry past its count", none,
         [](Bytes& b) {
             // Writes into the first slot behind those the count covers, repeating the number of
             // the first allocation sector.
             const uint32_t count = readLE32(b.data() + 44);
             writeLE32(b.data() + 76 + 4 * count, readLE32(b.data() + 76));
         },
         "past its count is used"},
        {"a size beyond 32 bits in a version 3 file", none,
         [](Bytes& b) {
             // Byte 124 begins the upper half of the 64-bit size, which has to be zero in version
             // 3.
             const size_t at = CompoundMap(b).entry("Pictures");
             writeLE32(b.data() + at + 124, 1);
         },
         "size beyond 32 bits"},
        {"bytes after the zlib stream of an embedded presentation",
         [](Parts& p) {
             Bytes& record = storageRecord(p);
             // The record length grows along with the body, so the record and those behind it
             // still read correctly and the surplus shows only after inflating.
             record.insert(record.end(), {1, 2, 3, 4});
             writeLE32(record.data() + 4, readLE32(record.data() + 4) + 4);
         },
         asIs, "4 bytes follow the end of its compressed data"},
        {"embedded storage record version 1",
         [](Parts& p) {
             // Replaces the version nibble and keeps the instance, so the body is still read as
             // compressed.
             Bytes& record = storageRecord(p);
             writeLE16(record.data(), static_cast<uint16_t>((readLE16(record.data()) & 0xFFF0) | 1));
         },
         asIs, "record version 1, 0 in the original"},
        {"embedded storage record instance 5",
         [](Parts& p) {
             Bytes& record = storageRecord(p);
             // Replaces the instance and keeps the version nibble, the reverse of the row above.
             writeLE16(record.data(), static_cast<uint16_t>((readLE16(record.data()) & 0xF) | 0x50));
         },
         asIs, "record instance 5"},
    };
    for (const Row& row : rows) {
        Parts parts = takeApart(own);
        row.change(parts);
        // Patches come after assembling, because they depend on final positions in the file and
        // assemble would overwrite several of the fields.
        Bytes bytes = assemble(parts);
        row.patch(bytes);
        const ProofResult proof = proveRepair(original, write("crafted.ppt", bytes));
        EXPECT_EQ(proof.exitCode(), 1) << row.name << ": " << proof.message;
        // The message must name the right cause; a refusal for some other reason would not show
        // that this rule is checked. A refused repair also reports no shapes.
        EXPECT_NE(proof.message.find(row.names), std::string::npos) << row.name << ": " << proof.message;
        EXPECT_TRUE(proof.shapes.empty()) << row.name;
    }
}


// A persist id the original lists more than once counts as the repair reads
// it: the newest edit's entry, and within one directory the first. The
// tool's repair of such a deck is proven; the other reading is a difference.
TEST_F(CraftedRepairTest, APersistIdListedTwiceInTheOriginalCountsAsTheRepairReadsIt) {
    Parts deck = takeApart(original);
    ASSERT_EQ(deck.listFrom, 2u);
    Bytes other;
    // Copies the document container, which has id 2 since SetUp swapped the ids.
    for (const auto& [id, record] : deck.objects) {
        if (id == 2) {
            other = record;
        }
    }
    other[40] ^= 1;  // another document container, listed second
    deck.unlisted.push_back(other);
    // Index 0 is the altered container just added. Its entry follows the regular one for id 2, so
    // within this directory the unaltered container is the first.
    deck.extraEntries.emplace_back(2, 0);
    const std::string twice = write("twice.ppt", assemble(deck));
    FixFile fixer;
    std::string message;
    const std::string repaired = scratch.file("twice-repaired.ppt");
    ASSERT_EQ(fixer.fix(twice, repaired, message), FIX_REPAIRED) << message;
    const ProofResult proof = proveRepair(twice, repaired);
    EXPECT_EQ(proof.exitCode(), 0) << proof.message;
    EXPECT_EQ(proof.shapes.size(), fixer.getShapes().size());

    // The second container in place of the first: what another reader would show.
    Parts read = takeApart(repaired);
    // Flipping the same bit in the repaired container gives the other reading of the original. The
    // proof must object at byte 40, written 0x28 in the message.
    for (auto& [id, record] : read.objects) {
        if (id == 2) {
            record[40] ^= 1;
        }
    }
    const ProofResult other2 = proveRepair(twice, write("second.ppt", assemble(read)));
    EXPECT_EQ(other2.exitCode(), 1);
    EXPECT_NE(other2.message.find("persist object 2 (record type 0x3E8): byte 0x28 differs"), std::string::npos)
        << other2.message;
}

// Embedded presentations the repair may leave as they are, as damaged, or
// repair: whichever it does, the proof, reading with its own reader, must
// find the same shapes and prove the tool's output.
TEST(EmbeddedDeckAgreementTest, TheProofLeavesAloneWhatTheRepairLeavesAlone) {
    test::ScratchDir scratch;
    test::DeckContents inner;
    inner.flattened = 1;
    const Bytes nested = test::deckBytes(inner);
    // Patches a fresh copy of the embedded deck, so the rows stay independent. The position counts
    // from the start of the embedded file.
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        Bytes copy = nested;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<ptrdiff_t>(at));
        return copy;
    };
    // The first directory entry of a compound file is its root.
    auto rootEntry = [&](const Bytes& file) { return CompoundMap(file).entries.front(); };
    // A valid compound file with neither presentation stream, so there is nothing in it to repair.
    test::PptFile notPresentation;
    notPresentation.document.reset();
    notPresentation.withCurrentUser = false;
    notPresentation.streams = {{"Contents", Bytes(64, 1)}};
    test::DeckContents encrypted = inner;
    encrypted.headerToken = test::TOKEN_ENCRYPTED;
    Bytes deepest = nested;
    // Wraps the deck 33 times, each level with a flattened shape of its own. Embedded in the outer
    // deck, the innermost one lies 34 levels down, and repair and proof must stop at the same
    // depth.
    for (int level = 0; level < 33; ++level) {
        test::DeckContents wrapper;
        wrapper.flattened = 1;
        wrapper.embedded = {deepest};
        deepest = test::deckBytes(wrapper);
    }
    test::Rec wrongSize = test::exOleObjStg(nested);
    // The first four body bytes declare the uncompressed size; one more than the true value leaves
    // the zlib stream itself intact.
    writeLE32(wrongSize.body.data(), readLE32(wrongSize.body.data()) + 1);
    test::Rec trailing = test::exOleObjStg(nested);
    trailing.body.insert(trailing.body.end(), {1, 2, 3});

    // Decks in embedded are packed into storage records by the builder, while raw takes finished
    // records, needed where the record itself is the unusual part.
    struct Row {
        const char* name;
        std::vector<Bytes> embedded;
        std::vector<test::Rec> raw;
    };
    // The length of the root's name is at byte 64 of its entry. Root Entry has ten characters and
    // needs 22 bytes with the terminator, so the 20 used below leaves it out.
    const size_t root = rootEntry(nested);
    const std::vector<Row> rows{
        {"a sound embedded presentation", {nested}, {}},
        {"mini stream cutoff 4097", {patched(56, {0x01, 0x10, 0, 0})}, {}},
        {"stored uncompressed", {}, {test::exOleObjStg(nested, false)}},
        {"a wrong declared size", {}, {wrongSize}},
        {"bytes after its zlib stream", {}, {trailing}},
        {"no presentation", {notPresentation.bytes()}, {}},
        {"encrypted", {test::deckBytes(encrypted)}, {}},
        {"a root name without terminator", {patched(root + 64, {20, 0})}, {}},
        {"nested deeper than the limit", {deepest}, {}},
    };
    for (const Row& row : rows) {
        test::DeckContents outer;
        // The outer deck has a flattened shape in each row, so the file counts as repaired even
        // when the embedded one is left alone.
        outer.flattened = 1;
        outer.embedded = row.embedded;
        outer.rawStorages = row.raw;
        const std::string original = scratch.file("original.ppt");
        test::writeFileBytes(original, test::deckBytes(outer));
        const std::string repaired = scratch.file("repaired.ppt");
        // Removes the output of the previous row so that it cannot be taken for this one's. In the
        // first round there is nothing to remove and the call has no effect.
        std::remove(repaired.c_str());
        FixFile fixer;
        std::string message;
        ASSERT_EQ(fixer.fix(original, repaired, message), FIX_REPAIRED) << row.name << ": " << message;
        const ProofResult proof = proveRepair(original, repaired);
        EXPECT_EQ(proof.exitCode(), 0) << row.name << ": " << proof.message;
        // Repair and proof may list shapes in different orders, so both lists are sorted by
        // embedding, slide and shape id before comparing.
        auto sorted = [](std::vector<RepairedShape> shapes) {
            std::sort(shapes.begin(), shapes.end(), [](const RepairedShape& a, const RepairedShape& b) {
                return std::tie(a.embedding, a.slide, a.shapeId) < std::tie(b.embedding, b.slide, b.shapeId);
            });
            return shapes;
        };
        // Compares the shapes themselves, not a count fixed per row: whether an embedded deck is
        // repaired or left alone is open, but both sides must agree on it.
        EXPECT_EQ(sorted(proof.shapes), sorted(fixer.getShapes())) << row.name << ": the repair fixed "
                                                                   << fixer.getShapes().size();
    }
}

}  // namespace
}  // namespace trimora
