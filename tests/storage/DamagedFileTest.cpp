#include <gtest/gtest.h>

#include <functional>

#include "RawCompoundFile.h"
#include "StorageTestSupport.h"
#include "errors/Exception.h"
#include "errors/HResult.h"
#include "support/CompoundWriter.h"
#include "storage/OLEStorage.h"

namespace trimora {
namespace {

using namespace test;

// Root with two streams in its tree: "Alpha" (data, big blocks) and "Beta" (empty).
std::vector<RawEntry> soundEntries() {
    RawEntry root{"Root Entry", RAW_ROOT};
    root.child = 1;
    RawEntry alpha{"Alpha"};
    alpha.holdsData = true;
    alpha.right = 2;
    RawEntry beta{"Beta"};
    return {root, alpha, beta};
}

const std::vector<uint8_t> alphaBytes = patternBytes(5000, 42);

struct DamageCase {
    const char* name;
    uint32_t code;
    std::function<void(std::vector<RawEntry>&)> damageEntries;
    std::function<void(std::vector<uint8_t>&, const RawLayout&)> damageBytes;
};

uint32_t openFailureCode(const std::string& path, std::string& message) {
    try {
        OLEStorage storage;
        storage.open(path);
    } catch (const OLEStorageException& e) {
        message = e.getMessage();
        return 1;
    } catch (const Exception& e) {
        message = e.getMessage();
        return e.getDetail() != nullptr ? static_cast<uint32_t>(e.getDetail()->getCode()) : 0;
    }
    return 0;
}

TEST(DamagedFileTest, SoundRawFileOpensAndReads) {
    TempDir dir;
    const std::string path = dir.path("sound.cfb");
    writeFile(path, buildRawCompoundFile(soundEntries(), alphaBytes));
    const CompoundEntry tree = readCompoundTree(path);
    ASSERT_NE(tree.child("Alpha"), nullptr);
    EXPECT_EQ(tree.child("Alpha")->data, alphaBytes);
    ASSERT_NE(tree.child("Beta"), nullptr);
}

// Each file must end in the generic exception naming the file, never in a
// crash, a hang, or an open storage with entries silently missing.
TEST(DamagedFileTest, DamagedStructuresAreRefusedOnOpen) {
    using namespace hresult;
    const std::vector<DamageCase> cases = {
        {"huge allocation-table count", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto&) { putLe32(bytes, 0x2C, 0x7FFFFFFF); }},
        {"huge extension-table count", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto&) { putLe32(bytes, 0x48, 0x40000000); }},
        {"unreasonable sector size", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto&) { putLe16(bytes, 0x1E, 30); }},
        {"allocation table beyond the file", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto&) { putLe32(bytes, 0x4C, 5000); }},
        {"invalid allocation-table value", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto& layout) { putLe32(bytes, rawFatEntryOffset(layout.firstDataSector), 0xFFFFFFBF); }},
        {"directory chain loops", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto& layout) {
             putLe32(bytes, rawFatEntryOffset(layout.firstDirectorySector), layout.firstDirectorySector);
         }},
        {"directory sibling loop", STG_E_DOCFILECORRUPT, [](auto& entries) { entries[2].right = 1; }, nullptr},
        {"entry is its own sibling", STG_E_DOCFILECORRUPT, [](auto& entries) { entries[1].left = 1; }, nullptr},
        {"entry id out of range", STG_E_DOCFILECORRUPT, [](auto& entries) { entries[2].left = 1000; }, nullptr},
        {"link to an unused entry", STG_E_DOCFILECORRUPT, [](auto& entries) { entries[2].left = 3; }, nullptr},
        {"stream with children", STG_E_DOCFILECORRUPT, [](auto& entries) { entries[2].child = 1; }, nullptr},
        {"stream size beyond the file", STG_E_DOCFILECORRUPT, nullptr,
         [](auto& bytes, auto& layout) {
             putLe32(bytes, 512 * (1 + layout.firstDirectorySector) + 128 + 0x78, 50'000'000);
         }},
        {"root is not a root entry", STG_E_DOCFILECORRUPT, [](auto& entries) { entries[0].type = RAW_STORAGE; },
         nullptr},
    };
    TempDir dir;
    for (const DamageCase& damage : cases) {
        SCOPED_TRACE(damage.name);
        std::vector<RawEntry> entries = soundEntries();
        if (damage.damageEntries) {
            damage.damageEntries(entries);
        }
        RawLayout layout;
        std::vector<uint8_t> bytes = buildRawCompoundFile(entries, alphaBytes, &layout);
        if (damage.damageBytes) {
            damage.damageBytes(bytes, layout);
        }
        const std::string path = dir.path("damaged.cfb");
        writeFile(path, bytes);
        std::string message;
        EXPECT_EQ(openFailureCode(path, message), damage.code) << message;
        EXPECT_EQ(message.find("General exception [HRESULT("), 0u) << message;
        EXPECT_NE(message.find(" - opening storage [" + path + "]]"), std::string::npos) << message;
        EXPECT_EQ(readFile(path), bytes);
    }
}

// Garbage in allocation-table entries of sectors the file does not have
// (seen in fuzzed files) concerns no chain: the file opens, reads whole, and
// is left untouched.
TEST(DamagedFileTest, GarbageForSectorsBeyondTheFileIsIgnored) {
    RawLayout layout;
    std::vector<uint8_t> bytes = buildRawCompoundFile(soundEntries(), alphaBytes, &layout);
    const uint32_t sectors = static_cast<uint32_t>((bytes.size() - 512) / 512);
    putLe32(bytes, rawFatEntryOffset(sectors + 20), 0xFFFFFFBF);
    TempDir dir;
    const std::string path = dir.path("phantom.cfb");
    writeFile(path, bytes);
    // The reader sees those entries as free without copying the file.
    const std::string privateTmp = dir.path("tmp");
    std::filesystem::create_directory(privateTmp);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
    ::setenv("TMPDIR", privateTmp.c_str(), 1);
    std::string message;
    EXPECT_EQ(openFailureCode(path, message), 0u) << message;
    const CompoundEntry tree = readCompoundTree(path);
    EXPECT_FALSE(tree.children.empty());
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_TRUE(std::filesystem::is_empty(privateTmp));
    if (oldTmp != nullptr) {
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A storage of 50,000 entries in one sibling chain overflowed libgsf's stack
// and took its quadratic parser minutes; it must be refused promptly.
TEST(DamagedFileTest, StorageWithFiftyThousandEntriesIsRefused) {
    std::vector<RawEntry> entries{RawEntry{"Root Entry", RAW_ROOT}};
    entries[0].child = 1;
    for (uint32_t i = 1; i <= 50000; ++i) {
        RawEntry stream{"s" + std::to_string(i)};
        stream.right = i < 50000 ? i + 1 : NO_STREAM;
        entries.push_back(stream);
    }
    TempDir dir;
    const std::string path = dir.path("wide.cfb");
    writeFile(path, buildRawCompoundFile(entries));
    std::string message;
    EXPECT_EQ(openFailureCode(path, message), hresult::STG_E_DOCFILETOOLARGE) << message;
}

// libgsf writes every storage as one sibling chain and parses the directory
// by recursion along such chains: storages nested eight deep, each a chain of
// 8,000 entries with the next storage last, recurse 64,000 deep, more than a
// default stack holds. Within the bounds, such a file opens.
TEST(DamagedFileTest, LongNestedSiblingChainsWithinBoundsOpen) {
    constexpr uint32_t levels = 8;
    constexpr uint32_t perLevel = 8000;
    std::vector<RawEntry> entries{RawEntry{"Root Entry", RAW_ROOT}};
    entries[0].child = 1;
    for (uint32_t level = 0; level < levels; ++level) {
        const uint32_t first = static_cast<uint32_t>(entries.size());
        for (uint32_t i = 0; i < perLevel; ++i) {
            const bool last = i + 1 == perLevel;
            RawEntry entry{(last ? "level" : "s") + std::to_string(last ? level : i), RAW_STREAM};
            entry.right = last ? NO_STREAM : first + i + 1;
            if (last && level + 1 < levels) {
                entry.type = RAW_STORAGE;
                entry.child = first + perLevel;
            }
            entries.push_back(entry);
        }
    }
    TempDir dir;
    const std::string path = dir.path("chains.cfb");
    writeFile(path, buildRawCompoundFile(entries));
    OLEStorage storage;
    ASSERT_NO_THROW(storage.open(path));
    EXPECT_FALSE(storage.hasRootStream("level0"));  // a storage
    EXPECT_TRUE(storage.hasRootStream("s7998"));
}

TEST(DamagedFileTest, StoragesNestedTooDeeplyAreRefused) {
    std::vector<RawEntry> entries{RawEntry{"Root Entry", RAW_ROOT}};
    entries[0].child = 1;
    for (uint32_t i = 1; i <= 300; ++i) {
        RawEntry storage{"d" + std::to_string(i), RAW_STORAGE};
        storage.child = i < 300 ? i + 1 : NO_STREAM;
        entries.push_back(storage);
    }
    TempDir dir;
    const std::string path = dir.path("deep.cfb");
    writeFile(path, buildRawCompoundFile(entries));
    std::string message;
    EXPECT_EQ(openFailureCode(path, message), hresult::STG_E_DOCFILETOOLARGE) << message;
}

// Damage inside one stream's sector chain shows only when that stream is
// opened: libgsf then logs a critical and gives nothing. The stream cannot be
// opened, and copying it is an error rather than an output without it.
TEST(DamagedFileTest, BrokenStreamChainFailsOpenAndCopy) {
    std::vector<RawEntry> entries = soundEntries();
    RawLayout layout;
    std::vector<uint8_t> bytes = buildRawCompoundFile(entries, alphaBytes, &layout);
    putLe32(bytes, rawFatEntryOffset(layout.firstDataSector + 3), FREE_SECTOR);
    TempDir dir;
    const std::string path = dir.path("chain.cfb");
    writeFile(path, bytes);

    OLEStorage storage;
    storage.open(path);
    OLEStream alpha;
    EXPECT_FALSE(alpha.open(storage, "Alpha"));
    OLEStream beta;
    EXPECT_TRUE(beta.open(storage, "Beta"));

    storage.create(dir.path("out.cfb"));
    const std::string message = messageOf<Exception>([&] { storage.copyRemainingElements(); });
    EXPECT_EQ(message, "General exception [HRESULT(80030109) - copying element [Alpha]]");
    EXPECT_EQ(readFile(path), bytes);
}

}  // namespace
}  // namespace trimora
