/*
 * Builds PowerPoint document streams with DocumentStreamBuilder, loads them through Document and
 * checks either the error or the rewritten stream. The fixture's open() leaves the offset of the
 * newest edit in `start`, which load() needs, and save() writes from the same storage, so the
 * order is open, load, optional repair, save. Saved bytes are parsed again by parseDocument(),
 * which starts from the user edit offset the document reports. Several tests compare whole
 * offsets, so the sizes of the small records built here matter.
 */
#include <gtest/gtest.h>

#include <functional>

#include <stdexcept>

#include "errors/Exception.h"
#include "ppt/Document.h"
#include "ppt/Progress.h"
#include "repair/FlattenedObjects.h"
#include "support/TestFiles.h"

namespace trimora::test {
namespace {

class DocumentFixture : public ::testing::Test {
protected:
    // Opens a document stream built by `builder`, without a Current User stream.
    std::unique_ptr<Document> open(DocumentStreamBuilder& builder) {
        // The bytes are taken before the offset of the newest edit is asked for; some tests add
        // objects and never call commitEdit() themselves.
        Bytes data = builder.bytes();
        start = builder.currentEditOffset();
        path = scratch.file("doc" + std::to_string(++n) + ".ppt");
        PptFile file;
        file.withCurrentUser = false;
        file.document = data;
        file.write(path);
        storage = std::make_unique<OLEStorage>();
        storage->open(path);
        return std::make_unique<Document>(*storage);
    }
    // Writes next to the input under a new name and returns the committed stream. `document` must
    // come from the latest open(), whose storage is used here.
    Bytes save(Document& document) {
        std::string out = path + ".out";
        storage->create(out);
        document.save(*storage);
        storage->commit();
        return streamOf(out, "PowerPoint Document");
    }
    // "loaded" means only that load() did not throw, as its boolean result is not looked at.
    // Exceptions of other types pass through to the test.
    std::string loadFailure(DocumentStreamBuilder& builder) {
        auto document = open(builder);
        try {
            document->load(start);
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return "loaded";
    }
    ScratchDir scratch;
    std::string path;
    std::unique_ptr<OLEStorage> storage;
    uint32_t start = 0;
    int n = 0;
};

// The smallest first object load() accepts: a container of type 0x03E8 with one 40-byte atom in
// it. It counts as two records and takes 8 + 8 + 40 = 56 bytes, on which the offsets in the tests
// build.
Rec documentContainer(std::vector<Rec> children = {}) {
    children.insert(children.begin(), Rec::atom(0x03E9, Bytes(40, 0), 1));
    return Rec::box(0x03E8, std::move(children));
}

TEST_F(DocumentFixture, WritesLiveObjectsInIdOrderFromOffsetZero) {
    DocumentStreamBuilder builder;
    Rec seven = Rec::atom(0x2000, Bytes(10, 7));
    Rec three = Rec::box(0x03EE, {Rec::atom(0x03EF, Bytes(20, 3))});
    Rec one = documentContainer();
    // Id 7 exists only in this older edit, so its object must survive although the newest
    // directory does not list it.
    builder.object(7, seven).object(3, three).object(1, one).commitEdit();
    builder.object(3, three).object(1, one).commitEdit();  // stale copies of 1 and 3 are left behind
    auto document = open(builder);
    ASSERT_TRUE(document->load(start));
    EXPECT_EQ(document->getRecords().size(), 2 + 2 + 1u);
    Bytes out = save(*document);

    Bytes expected = one.bytes();
    for (const Rec* r : {&three, &seven}) {
        Bytes b = r->bytes();
        expected.insert(expected.end(), b.begin(), b.end());
    }
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);

    ParsedDocument parsed = parseDocument(out, document->getUserEditOffset());
    EXPECT_EQ(parsed.editOffsets.size(), 1u);
    // The objects lie back to back: id 1 takes 56 bytes from 0, id 3 takes 36 from 56, and id 7
    // takes 18 from 92.
    EXPECT_EQ(parsed.directory, (std::map<uint32_t, uint32_t>{{1, 0}, {3, one.size()}, {7, one.size() + three.size()}}));
    // Counted from the start of the edit's body: no previous edit at 8, since the output has a
    // single one, the document's id at 16 and the highest id at 20.
    EXPECT_EQ(readLE32(parsed.userEdit.data() + 8), 0u);
    EXPECT_EQ(readLE32(parsed.userEdit.data() + 16), 1u);
    EXPECT_EQ(readLE32(parsed.userEdit.data() + 20), 7u);
    // The edit is the last record, with an 8-byte header and a 28-byte body.
    EXPECT_EQ(out.size(), document->getUserEditOffset() + 36u);
    // Bytes the tool does not own are as in the newest input edit.
    Bytes raw = builder.bytes();
    const uint8_t* newest = raw.data() + builder.currentEditOffset() + 8;
    // Bytes 8 to 23 are left out, because they hold the four fields that are set anew on saving.
    for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 24u, 25u, 26u, 27u}) {
        EXPECT_EQ(parsed.userEdit[i], newest[i]) << "byte " << i;
    }
}

TEST_F(DocumentFixture, UserEditOffsetCountsObjectsAndDirectory) {
    DocumentStreamBuilder builder;
    builder.object(1, Rec::box(0x03E8, {Rec::atom(0x1000, Bytes(92, 0))})).object(2, Rec::atom(0x2000, Bytes(50, 0)));
    auto document = open(builder);
    ASSERT_TRUE(document->load(start));
    // Object 1 takes 8 + 8 + 92 = 108 bytes and object 2 takes 58, so the directory starts at 166.
    // It has an 8-byte header, one entry word for the run of two ids and two offsets, 20 bytes in
    // all, which puts the edit at 186. The value is already known before save().
    EXPECT_EQ(document->getUserEditOffset(), 186u);
    Bytes out = save(*document);
    ParsedDocument parsed = parseDocument(out, 186);
    EXPECT_EQ(readLE32(parsed.userEdit.data() + 12), 166u);
}

TEST_F(DocumentFixture, FirstObjectNotADocumentContainerIsNotLoaded) {
    DocumentStreamBuilder builder;
    // The list would fail to read if it were read: the second object overruns.
    builder.object(1, Rec::box(0x03E9, {})).object(2, Rec::box(0x1000, {Rec::atom(1, Bytes(8, 0))}).withLength(40));
    auto document = open(builder);
    // A wrong type of the first object is reported by the return value, not by an exception.
    EXPECT_FALSE(document->load(start));
    EXPECT_TRUE(document->getRecords().empty());
}

TEST_F(DocumentFixture, EmptyDirectoryIsAnUnexpectedFailure) {
    DocumentStreamBuilder builder;
    builder.commitEdit();
    auto document = open(builder);
    // Checked directly instead of through loadFailure(), which handles only the project's
    // Exception.
    EXPECT_THROW(document->load(start), std::out_of_range);
}

TEST_F(DocumentFixture, LengthChecks) {
    struct Case {
        const char* name;
        Rec second;
        const char* message;
    };
    // withLength() changes the length in the header but not the bytes that follow. An atom with 8
    // bytes of data takes 16, which just fills its container; with 9 it takes 17 and overruns 16
    // by one. The nested container claims 8 + 20 = 28 bytes within 24. 0x90000000 does not fit a
    // signed 32-bit length, while 0x7FFFFFF0 does and is caught only because the stream ends.
    std::vector<Case> cases = {
        {"container 16 with atom 8", Rec::box(0x1000, {Rec::atom(1, Bytes(8, 0))}), "loaded"},
        {"container 16 with atom 9",
         Rec::box(0x1000, {Rec::atom(1, Bytes(9, 0))}).withLength(16), "I/O exception [Record length overrun]"},
        {"nested container overruns its parent",
         Rec::box(0x1000, {Rec::box(0x1001, {Rec::atom(1, Bytes(8, 0))}).withLength(20)}).withLength(24),
         "I/O exception [Container length overrun]"},
        {"huge recLen", Rec::box(0x1000, {}).withLength(0x90000000), "I/O exception [Record length overrun]"},
        {"container longer than the stream", Rec::box(0x1000, {Rec::atom(1, Bytes(8, 0))}).withLength(0x7FFFFFF0),
         nullptr},
    };
    for (Case& c : cases) {
        DocumentStreamBuilder builder;
        builder.object(1, documentContainer()).object(2, c.second);
        std::string message = loadFailure(builder);
        // A null message stands for a case where only the kind of error is fixed, not its wording.
        if (c.message) {
            EXPECT_EQ(message, c.message) << c.name;
        } else {
            EXPECT_NE(message, "loaded") << c.name;
            EXPECT_NE(message.find("I/O exception"), std::string::npos) << c.name << ": " << message;
        }
    }
}

TEST_F(DocumentFixture, PersistObjectsMustFitTheStreamAndStayApart) {
    struct Case {
        const char* name;
        std::function<void(DocumentStreamBuilder&)> build;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"atom claiming more than the stream holds",
         [](DocumentStreamBuilder& b) {
             // The header promises almost 2 GiB, but only 4 bytes of data were built.
             b.object(1, documentContainer()).object(2, Rec::atom(0x2000, Bytes(4, 0)).withLength(0x7FFFFFF0));
         },
         "I/O exception [Record length overrun]"},
        {"two ids sharing one object",
         [](DocumentStreamBuilder& b) {
             // Id 3 is given the offset of id 2, so that both would claim the same bytes.
             b.object(1, documentContainer()).object(2, Rec::atom(0x2000, Bytes(4, 0))).alias(3, 2);
         },
         "I/O exception [Persist objects overlap]"},
        {"an object starting inside another",
         [](DocumentStreamBuilder& b) { b.object(1, documentContainer()).alias(2, 1).commitEdit(); },
         "I/O exception [Persist objects overlap]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentStreamBuilder builder;
        c.build(builder);
        EXPECT_EQ(loadFailure(builder), c.message);
    }
}

// Thousands of edits naming one directory: it is merged once.
TEST_F(DocumentFixture, EditsSharingOneDirectoryLoadOnce) {
    size_t plainRecords = 0;
    {
        // The baseline: the same two objects with a single edit. The block ends the first document
        // before the next open() replaces its storage.
        DocumentStreamBuilder single;
        single.object(1, documentContainer()).object(2, Rec::atom(0x2000, Bytes{7}));
        auto plain = open(single);
        ASSERT_TRUE(plain->load(start));
        plainRecords = plain->getRecords().size();
    }
    DocumentStreamBuilder builder;
    builder.object(1, documentContainer()).object(2, Rec::atom(0x2000, Bytes{7})).repeatEdits(5000);
    auto document = open(builder);
    ASSERT_TRUE(document->load(start));
    EXPECT_EQ(document->getPersistDirectory().getEntryCount(), 2u);
    // Merging the directory again for each edit must neither add entries nor read the objects more
    // than once.
    EXPECT_EQ(document->getRecords().size(), plainRecords);
}

TEST_F(DocumentFixture, AtomPersistObjectIsOneRecordWrittenWhole) {
    DocumentStreamBuilder builder;
    Rec atom = Rec::atom(0x2000, Bytes{1, 2, 3});
    builder.object(1, documentContainer()).object(2, atom);
    auto document = open(builder);
    ASSERT_TRUE(document->load(start));
    auto records = document->getRecords();
    ASSERT_EQ(records.size(), 3u);
    // Records 0 and 1 are the document container and its child, so the atom gets index 2.
    EXPECT_EQ(document->getPersistDirectory().find(2)->recordIndex, 2);
    Bytes out = save(*document);
    uint32_t at = documentContainer().size();
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + atom.size()), atom.bytes());
}

TEST_F(DocumentFixture, FlattenedShapesAreRepairedAndCounted) {
    DocumentStreamBuilder builder;
    builder.object(1, documentContainer())
        .object(2, slide({flattenedOleShape(1), oleShapeWithPicture(2), plainShape(3), flattenedOleShape(4)}));
    auto document = open(builder);
    ASSERT_TRUE(document->load(start));
    EXPECT_EQ(document->getShapeTableCount(), 4u);
    CountingProgress progress;
    std::vector<RepairedShape> shapes;
    // Changes the loaded document in memory, so it has to run after load() and before save().
    repairFlattenedObjects(*document, progress, shapes);
    EXPECT_EQ(progress.count, 2);
    Bytes out = save(*document);
    ParsedDocument parsed = parseDocument(out, document->getUserEditOffset());
    // The second shape alone keeps bit 0x10, as it has its picture; shapes one and four were
    // repaired and the plain one had nothing to change.
    EXPECT_EQ(shapeFlags(parseRecord(out, parsed.directory.at(2))),
              (std::vector<uint32_t>{0xA00, 0xA10, 0xA00, 0xA00}));
    // Only the flags changed.
    Bytes input = builder.bytes();
    // The object may lie at another offset in the output, so each side uses its own directory. The
    // same slide is built again just to learn its size.
    Bytes before = Bytes(input.begin() + builder.offsetOf(2), input.begin() + builder.offsetOf(2) + slide({flattenedOleShape(1), oleShapeWithPicture(2), plainShape(3), flattenedOleShape(4)}).size());
    Bytes after = Bytes(out.begin() + parsed.directory.at(2), out.begin() + parsed.directory.at(2) + before.size());
    int differing = 0;
    for (size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i];
    // One byte for each of the two repaired shapes.
    EXPECT_EQ(differing, 2);
}

}  // namespace
}  // namespace trimora::test
