/*
 * Tests the directory that maps persist ids to stream offsets, both as it is written and as it is
 * gathered from a chain of user edits. The first half fills a PersistDirectory by hand and checks
 * how ids are grouped, ordered and given new offsets. The second half stores built streams in
 * compound files and calls readPersistDirectory() with the offset of the newest edit. The two
 * halves meet in one rule: edits are followed from newest to oldest and the first mapping added
 * for an id stays, so the newest one wins.
 */
#include <algorithm>
#include <map>
#include <gtest/gtest.h>

#include "errors/Exception.h"
#include "ppt/PersistDirectory.h"
#include "ppt/Record.h"
#include "ppt/Stream.h"
#include "support/TestFiles.h"

namespace trimora::test {
namespace {

// Writes the directory as the sole content of a stream in a scratch file and returns its bytes.
// The inner block ends the stream and the storage before the file is read back.
Bytes writeDirectory(const ScratchDir& scratch, PersistDirectory& directory) {
    std::string path = scratch.file("directory.cfb");
    {
        OLEStorage storage;
        storage.create(path);
        OLEStream stream;
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(stream.create(storage, "D"));
        directory.write(stream);
        storage.commit();
    }
    return streamOf(path, "D");
}

// `ids` are in the order they are added; `runs` are the expected pairs of first id and number of
// ids.
struct RunCase {
    std::vector<uint32_t> ids;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
};

class PersistDirectoryRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(PersistDirectoryRuns, GroupsConsecutiveIdsIntoEntriesOfAtMost4095) {
    const RunCase& c = GetParam();
    PersistDirectory directory;
    for (uint32_t id : c.ids) directory.add(id, id * 100);
    ASSERT_EQ(directory.countRuns(), c.runs.size());
    // Runs are numbered from 1, the expected list from 0.
    for (uint32_t n = 1; n <= c.runs.size(); ++n) {
        EXPECT_EQ(directory.getRun(n), c.runs[n - 1]) << "entry " << n;
    }
    ScratchDir scratch;
    // Offsets are derived from the lengths of the objects before them. Zero is enough here,
    // because only the size of the result is checked.
    for (PersistEntry* entry : directory.getEntries()) entry->length = 0;
    Bytes written = writeDirectory(scratch, directory);
    uint32_t recLen = readLE32(written.data() + 4);
    // Each run takes one word and each id one more for its offset. The ids 1, 2, 5, 6 form two
    // runs, so the length is 4 * (2 + 4) = 24 and the record takes 32 bytes.
    EXPECT_EQ(recLen, 4 * (c.runs.size() + c.ids.size()));
    EXPECT_EQ(written.size(), 8 + recLen);
    uint32_t maxId = 0;
    for (uint32_t id : c.ids) maxId = std::max(maxId, id);
    EXPECT_EQ(directory.getMaxPersistId(), maxId);
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> ids;
    for (uint32_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// An entry word holds the first id in its low 20 bits and the count in the upper 12, so a run ends
// at 4095 ids: 1 to 5000 splits into 4095 ids and the 905 from 4096 on. With 5, 6, 1, 2, 3, 4 the
// first id added is 5, so 5 and 6 come first and 1 to 4 form a second run.
INSTANTIATE_TEST_SUITE_P(Cases, PersistDirectoryRuns,
                         ::testing::Values(RunCase{{1, 2, 5, 6}, {{1, 2}, {5, 2}}},
                                           RunCase{range(1, 5000), {{1, 4095}, {4096, 905}}},
                                           RunCase{{1, 7, 3}, {{1, 1}, {3, 1}, {7, 1}}},
                                           // The first entry read stays first; lower ids follow.
                                           RunCase{{7, 3, 1}, {{7, 1}, {1, 1}, {3, 1}}},
                                           RunCase{{5, 6, 1, 2, 3, 4}, {{5, 2}, {1, 4}}},
                                           RunCase{{9}, {{9, 1}}}));

// Objects are laid out back to back in ascending id order, except that the
// first entry a reader meets (the document container) stays first; ids below
// it follow, so a rewritten file still starts with it.
TEST(PersistDirectory, WritesOffsetsOfObjectsInWriteOrder) {
    struct Case {
        const char* name;
        std::vector<uint32_t> added;  // in the order read
        std::vector<uint32_t> words;
    };
    const std::map<uint32_t, uint32_t> lengths = {{1, 30}, {3, 20}, {7, 10}};
    // Each object takes its length plus an 8-byte header. For 1, 3, 7 the offsets are 0, then 30 +
    // 8 = 38, then 38 + 20 + 8 = 66. When 3 is read first the order is 3, 7, 1, with 0, then 28,
    // then 28 + 10 + 8 = 46. A word such as 3 | (1 << 20) opens a run of one id at 3.
    const Case cases[] = {
        {"lowest first", {1, 7, 3}, {1 | (1 << 20), 0, 3 | (1 << 20), 38, 7 | (1 << 20), 66}},
        {"lower ids follow", {3, 7, 1}, {3 | (1 << 20), 0, 7 | (1 << 20), 28, 1 | (1 << 20), 46}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistDirectory directory;
        // These offsets stand for the positions in the file read; none of them may turn up in the
        // output.
        for (uint32_t id : c.added) directory.add(id, id * 1000);
        for (uint32_t id : c.added) directory.find(id)->length = lengths.at(id);
        ScratchDir scratch;
        Bytes written = writeDirectory(scratch, directory);
        std::vector<uint32_t> words;
        // Skips the 8-byte record header; what follows is a mix of entry words and offsets.
        for (size_t at = 8; at < written.size(); at += 4) words.push_back(readLE32(written.data() + at));
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(readLE16(written.data() + 2), 0x1772);
        EXPECT_EQ(directory.getMaxPersistId(), 7u);
    }
}

// Adding an id twice is not an error, and the second offset is ignored. Readers add newer edits
// first, so this is what makes older mappings lose.
TEST(PersistDirectory, KeepsTheFirstMappingOfAnId) {
    PersistDirectory directory;
    directory.add(5, 100);
    directory.add(5, 200);
    ASSERT_EQ(directory.getEntryCount(), 1u);
    EXPECT_EQ(directory.find(5)->offset, 100u);
    // -1 marks an entry whose object has not been loaded as a record yet.
    EXPECT_EQ(directory.find(5)->recordIndex, -1);
    EXPECT_EQ(directory.find(6), nullptr);
}

class UserEditChain : public ::testing::Test {
protected:
    // Reads the chain of `builder` through the real stream layer.
    std::pair<PersistDirectory, UserEdit> read(DocumentStreamBuilder& builder, uint32_t start) {
        stored = std::make_unique<StoredStream>(scratch, builder.bytes());
        stream = std::make_unique<Stream>("PowerPoint Document");
        stream->open(stored->storage);
        return readPersistDirectory(*stream, start);
    }
    // Handles IOException only; another type ends the test as a failure instead of being compared.
    std::string messageOf(DocumentStreamBuilder& builder, uint32_t start) {
        try {
            read(builder, start);
        } catch (const IOException& e) {
            return e.getMessage();
        }
        return "no exception";
    }
    ScratchDir scratch;
    std::unique_ptr<StoredStream> stored;
    std::unique_ptr<Stream> stream;
};

TEST_F(UserEditChain, NewestMappingWinsAndOlderIdsSurvive) {
    DocumentStreamBuilder builder;
    builder.object(1, Rec::atom(0x1000, Bytes(4, 1))).object(5, Rec::atom(0x1000, Bytes(4, 2))).commitEdit();
    builder.object(5, Rec::atom(0x1000, Bytes(4, 3))).commitEdit();
    builder.object(5, Rec::atom(0x1000, Bytes(4, 4))).object(6, Rec::atom(0x1000, Bytes(4, 5))).commitEdit();
    // Read from newest to oldest, the directories list 5 and 6, then 5, then 1 and 5. The offset
    // of 5 comes from the last edit, while 1 is found only in the oldest.
    auto [directory, edit] = read(builder, builder.currentEditOffset());
    ASSERT_EQ(directory.getEntryCount(), 3u);
    EXPECT_EQ(directory.find(5)->offset, builder.offsetOf(5));
    EXPECT_EQ(directory.find(1)->offset, builder.offsetOf(1));
    EXPECT_EQ(directory.find(6)->offset, builder.offsetOf(6));
    // Entry order: the newest directory's ids first.
    auto entries = directory.getEntries();
    EXPECT_EQ(entries[0]->persistId, 5u);
    EXPECT_EQ(entries[1]->persistId, 6u);
    EXPECT_EQ(entries[2]->persistId, 1u);

    Bytes raw = builder.bytes();
    const uint8_t* newest = raw.data() + builder.currentEditOffset() + 8;
    // Older edits are merged into the directory, so the returned edit no longer points to a
    // previous one.
    EXPECT_EQ(readLE32(edit.data() + userEdit::OFFSET_LAST_EDIT), 0u);
    EXPECT_EQ(readLE32(edit.data() + userEdit::DOC_PERSIST_ID_REF), 1u);
    for (size_t i = 0; i < edit.size(); ++i) {
        // Bytes 8 to 11 hold the link to the previous edit and 16 to 19 the document's id, which
        // are already set here. The directory offset at 12 and the highest id at 20 are still as
        // read.
        if (i >= 8 && i < 12) continue;
        if (i >= 16 && i < 20) continue;
        EXPECT_EQ(edit[i], newest[i]) << "byte " << i;
    }
}

TEST_F(UserEditChain, LoopsAndBadStartsEndTheLoadWithAClearMessage) {
    {
        DocumentStreamBuilder builder;
        builder.object(1, Rec::atom(0x1000, {})).commitEdit();
        // The only edit names itself as its predecessor, the shortest possible loop.
        builder.setLastEditPointer(0, builder.editOffsets()[0]);
        EXPECT_EQ(messageOf(builder, builder.currentEditOffset()), "I/O exception [Loop detected in Persistent Directory]");
    }
    {
        DocumentStreamBuilder builder;
        builder.object(1, Rec::atom(0x1000, {})).commitEdit();
        builder.object(2, Rec::atom(0x1000, {})).commitEdit();
        builder.object(3, Rec::atom(0x1000, {})).commitEdit();
        builder.setLastEditPointer(0, builder.editOffsets()[2]);  // oldest points back to the newest
        EXPECT_EQ(messageOf(builder, builder.currentEditOffset()), "I/O exception [Loop detected in Persistent Directory]");
    }
    {
        DocumentStreamBuilder builder;
        builder.object(1, Rec::atom(0x1000, {})).commitEdit();
        // Offset 0 holds the object's record, which has another type, and offset 4 lies in the
        // middle of its header.
        EXPECT_EQ(messageOf(builder, 0), "I/O exception [Error reading User Edit Atom]");
        EXPECT_EQ(messageOf(builder, 4), "I/O exception [Error reading User Edit Atom]");
    }
    {
        DocumentStreamBuilder builder;
        // An id of 0 is refused even though the object behind it is well formed.
        builder.object(0, Rec::atom(0x1000, {})).object(1, Rec::atom(0x1000, {})).commitEdit();
        EXPECT_EQ(messageOf(builder, builder.currentEditOffset()),
                  "I/O exception [Invalid persist id 0 in Persistent Directory]");
    }
}

TEST_F(UserEditChain, DirectoryOfTheWrongTypeOrCutShortFails) {
    DocumentStreamBuilder builder;
    builder.object(1, Rec::atom(0x1000, {})).commitEdit();
    Bytes raw = builder.bytes();
    uint32_t edit = builder.currentEditOffset();
    // The edit's 8-byte header is followed by its body, where the directory's offset is at byte
    // 12.
    uint32_t dirOffset = readLE32(raw.data() + edit + 8 + 12);
    Bytes wrongType = raw;
    // Changes the low byte of the type, turning 0x1772 into 0x1773 while the rest of the record
    // stays valid.
    wrongType[dirOffset + 2] = 0x73;
    stored = std::make_unique<StoredStream>(scratch, wrongType);
    Stream s("PowerPoint Document");
    s.open(stored->storage);
    try {
        readPersistDirectory(s, edit);
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [Error reading Persistent Directory]");
    }
    // A directory that claims more entries than the stream holds.
    Bytes huge = raw;
    // Overwrites the length field, 4 bytes into the directory's header.
    writeLE32(huge.data() + dirOffset + 4, 0x7FFFFFF0);
    StoredStream hugeStream(scratch, huge);
    Stream h("PowerPoint Document");
    h.open(hugeStream.storage);
    EXPECT_THROW(readPersistDirectory(h, edit), IOException);
}

TEST_F(UserEditChain, EmptyEntriesAndEmptyDirectoriesAddNothing) {
    // Hand-made stream: directory with an entry word of cPersist 0, then one real entry.
    Bytes stream = Rec::atom(0x1000, Bytes(4, 9)).bytes();  // object at 0
    Bytes dir;
    // A count of 0 in the upper bits means that no offsets follow, so the next word has to be
    // taken as a new entry and not as an offset of id 4.
    appendLE32(dir, 4);              // id 4, no offsets
    appendLE32(dir, 1 | (1 << 20));  // id 1, one offset
    appendLE32(dir, 0);
    // The records lie back to back: the object takes 12 bytes from 0, the directory 20 from 12,
    // the empty directory 8 from 32, the older edit 36 from 40 and the newest edit starts at 76.
    uint32_t dirOffset = static_cast<uint32_t>(stream.size());
    Bytes dirRec = Rec::atom(0x1772, dir).bytes();
    stream.insert(stream.end(), dirRec.begin(), dirRec.end());
    uint32_t emptyDirOffset = static_cast<uint32_t>(stream.size());
    Bytes emptyDir = Rec::atom(0x1772, {}).bytes();
    stream.insert(stream.end(), emptyDir.begin(), emptyDir.end());
    // Builds a user edit whose 28-byte body is zero except for the link to the previous edit at 8
    // and the directory's offset at 12.
    auto edit = [&](uint32_t last, uint32_t directory) {
        Bytes body(28, 0);
        writeLE32(body.data() + 8, last);
        writeLE32(body.data() + 12, directory);
        return Rec::atom(0x0FF5, body).bytes();
    };
    uint32_t olderEdit = static_cast<uint32_t>(stream.size());
    // A previous offset of 0 ends the chain.
    Bytes e1 = edit(0, dirOffset);
    stream.insert(stream.end(), e1.begin(), e1.end());
    uint32_t newestEdit = static_cast<uint32_t>(stream.size());
    // The newest edit has the directory without entries, so id 1 is found only if reading goes on
    // to the older edit.
    Bytes e2 = edit(olderEdit, emptyDirOffset);
    stream.insert(stream.end(), e2.begin(), e2.end());

    StoredStream stored(scratch, stream);
    Stream s("PowerPoint Document");
    s.open(stored.storage);
    auto [directory, newest] = readPersistDirectory(s, newestEdit);
    ASSERT_EQ(directory.getEntryCount(), 1u);
    EXPECT_EQ(directory.find(1)->offset, 0u);
    // Id 4 was named by an entry without offsets, so it must not appear at all, not even with an
    // offset of 0.
    EXPECT_EQ(directory.find(4), nullptr);
}

}  // namespace
}  // namespace trimora::test
