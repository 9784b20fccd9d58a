/*
 * Checks the repair of presentations embedded in other presentations, over several levels. Decks
 * are built in memory, nested as storage records, and run either through the whole repair or
 * through findEmbeddedObjects alone, which deals with the nested levels and leaves the top deck to
 * its caller. An EmbeddedWork carries the progress, the list of repaired shapes, the save switch
 * and the read limits, so it is set up before the scan starts. Results are checked by unpacking
 * the storages again and comparing flags, bytes and counts.
 */
#include <gtest/gtest.h>

#include "errors/Exception.h"
#include "ppt/PowerPointPresentation.h"
#include "repair/EmbeddedPPT.h"
#include "repair/RepairSupport.h"

namespace trimora::test {
namespace {

// Beside the n flattened shapes, each deck gets one shape that keeps flag 0xA10 and one plain
// shape that has 0xA00 from the start. A repair turns 0xA10 into 0xA00 on the flattened ones, so
// afterwards n + 1 shapes carry 0xA00: with n = 3 that makes 4.
DeckContents withFlattened(int n, std::vector<Bytes> embedded = {}) {
    DeckContents contents;
    contents.flattened = n;
    contents.withPicture = 1;
    contents.plain = 1;
    contents.embedded = std::move(embedded);
    return contents;
}

// A holds B and B holds C, with 3, 2 and 1 flattened shapes. The counts differ so that a mixed-up
// level shows, and the count at a given depth is 3 - depth. The whole repair reports 3 + 2 + 1 =
// 6.
TEST(Embedded, EveryLevelIsRepairedAndWrittenBack) {
    ScratchDir scratch;
    Bytes c = deckBytes(withFlattened(1));
    Bytes b = deckBytes(withFlattened(2, {c}));
    std::string input = scratch.file("a.ppt");
    deck(withFlattened(3, {b})).write(input);

    // A scan that does not save repairs and counts every nested level, and
    // writes nothing.
    {
        // The braces end the scan and destroy its presentation before the repair below opens the
        // same input.
        CountingProgress progress;
        std::vector<RepairedShape> shapes;
        EmbeddedWork work(progress, shapes);
        PowerPointPresentation a(input, scratch.file("unused.ppt"));
        const auto top = findEmbeddedObjects(a, work);
        // The object count covers what A holds directly, which is B alone. The presentation count
        // goes through all nested levels, so it takes in B and C.
        EXPECT_EQ(top->getObjectCount(), 1u);
        EXPECT_EQ(top->getPresentationCount(), 2u);
        EXPECT_TRUE(top->anyChanged());
        EXPECT_EQ(progress.count, 3) << "B's two shapes and C's one; the top is the caller's";
        EXPECT_EQ(shapes.size(), 3u);
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }

    std::string output = scratch.file("out.ppt");
    Outcome outcome = runFix(input, output);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "Successfully fixed 6 flattened embedded objects.");
    EXPECT_TRUE(scratch.temporaryFiles().empty());

    // Unpack level by level, input and output side by side: at each level
    // only the flags changed, apart from the record that holds the next level.
    std::string level = output;
    std::string original = input;
    for (int depth = 0; depth < 3; ++depth) {
        SCOPED_TRACE(depth);
        ReadBack deckRead = readBack(level);
        ReadBack originalRead = readBack(original);
        ASSERT_EQ(deckRead.objects.size(), originalRead.objects.size());
        int changedBytes = 0;
        // Records are matched by persist id and compared relative to their own offsets, since a
        // record may lie elsewhere in the output than in the input.
        for (const auto& [id, before] : originalRead.objects) {
            const ParsedRecord& after = deckRead.objects.at(id);
            // This record holds the next level in compressed form. Its length and bytes may change
            // with the repair, so it is unpacked and checked in the next pass instead.
            if (before.type == 0x1011) continue;
            ASSERT_EQ(after.length, before.length) << "persist object " << id;
            // The 8 header bytes are compared too. Going from 0xA10 to 0xA00 alters just the
            // lowest byte of the little-endian flags, hence one changed byte for each repaired
            // shape.
            for (uint32_t i = 0; i < 8 + before.length; ++i) {
                changedBytes += originalRead.document[before.offset + i] != deckRead.document[after.offset + i];
            }
        }
        EXPECT_EQ(changedBytes, 3 - depth) << "one byte per flattened shape";
        auto flags = deckRead.allShapeFlags();
        EXPECT_EQ(std::count(flags.begin(), flags.end(), 0xA10u), 1) << "the shape with a picture keeps its flag";
        EXPECT_EQ(std::count(flags.begin(), flags.end(), 0xA00u), 3 - depth + 1);
        auto storages = storageRecords(deckRead);
        // C is the innermost deck and has nothing to unpack, so the loop must stop before it reads
        // storages[0].
        if (depth == 2) {
            EXPECT_TRUE(storages.empty());
            break;
        }
        ASSERT_EQ(storages.size(), 1u);
        // The low 4 bits of verInst are the record version and the rest is the instance, where 1
        // marks a compressed body and 0 a stored one.
        EXPECT_EQ(storages[0].verInst >> 4, 1) << "written back compressed";
        std::string next = scratch.file("level" + std::to_string(depth + 1) + ".ppt");
        unpackStorage(storages[0], next);
        level = next;
        std::string nextOriginal = scratch.file("original" + std::to_string(depth + 1) + ".ppt");
        unpackStorage(storageRecords(originalRead).at(0), nextOriginal);
        original = nextOriginal;
    }
}

// A failure while a nested level is repaired reaches the caller, and tearing
// down the scanners and the presentation removes every temporary file.
// Limits under which no read in place is ever affordable: every nested
// presentation goes through a temporary file, as one with hostile sector
// chains would.
InflatedViewLimits noReadsInPlace() {
    InflatedViewLimits limits;
    limits.workPerByte = 0;
    limits.workAllowance = 0;
    return limits;
}

// A failure while a nested level is saved reaches the caller (it is not
// taken for an unreadable object), and nothing read or written for the
// nested levels is left behind.
TEST(Embedded, FailureInsideANestedRepairLeavesNoTemporaryFile) {
    // Fails where the save of a presentation of `size` bytes begins, or, with
    // size 0, where the first shape is counted at the top.
    class FailingProgress : public Progress {
    public:
        explicit FailingProgress(uint64_t size) : size(size) {}
        void objectFixed() override {
            if (size == 0) throw IOException(stringDetail("disk gone"));
        }
        // A save announces twice the size of the presentation as work ahead. Matching that exact
        // figure picks out the save of one level, which works because the two nested decks differ
        // in size.
        void workAhead(uint64_t bytes) override {
            if (size != 0 && bytes == 2 * size) throw IOException(stringDetail("disk gone"));
        }
        uint64_t size;
    };
    const Bytes innermost = deckBytes(withFlattened(1));
    const Bytes middle = deckBytes(withFlattened(1, {innermost}));
    // Size 0 is free to serve as the marker for failing at a counted shape, since no deck is 0
    // bytes long. With both ways of reading this gives six cases, each in its own directory.
    for (const uint64_t failingSave : {uint64_t{0}, uint64_t{innermost.size()}, uint64_t{middle.size()}}) {
        for (const bool inPlace : {true, false}) {
            SCOPED_TRACE(std::to_string(failingSave) + (inPlace ? " in place" : " through files"));
            ScratchDir scratch;
            std::string input = scratch.file("a.ppt");
            deck(withFlattened(1, {middle})).write(input);
            FailingProgress progress(failingSave);
            {
                // The block makes sure that the presentation and the work are destroyed before the
                // directory is checked. The work is given progress and shapes, so both are
                // declared before it and outlive it.
                std::vector<RepairedShape> shapes;
                EmbeddedWork work(progress, shapes);
                work.save = true;
                work.viewLimits = inPlace ? InflatedViewLimits{} : noReadsInPlace();
                PowerPointPresentation a(input, scratch.file("out.ppt"));
                EXPECT_THROW(findEmbeddedObjects(a, work), IOException);
            }
            EXPECT_TRUE(scratch.temporaryFiles().empty());
        }
    }
}

// Read in place, or through temporary files when that costs too much, the
// nested presentations give the same counts, shapes and repaired file.
TEST(Embedded, ReadingInPlaceOrThroughFilesRepairsTheSame) {
    ScratchDir scratch;
    std::string input = scratch.file("a.ppt");
    // The top deck has one flattened shape and two embedded decks. The first has none of its own
    // but holds a deck with two, so it must be rewritten for the sake of its inner deck alone. The
    // second has one.
    deck(withFlattened(1, {deckBytes(withFlattened(0, {deckBytes(withFlattened(2))})), deckBytes(withFlattened(1))}))
        .write(input);
    std::vector<Bytes> outputs;
    std::vector<size_t> shapeCounts;
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace);
        const std::string output = scratch.file(inPlace ? "in-place.ppt" : "through-files.ppt");
        CountingProgress progress;
        std::vector<RepairedShape> shapes;
        {
            EmbeddedWork work(progress, shapes);
            work.save = true;
            work.viewLimits = inPlace ? InflatedViewLimits{} : noReadsInPlace();
            PowerPointPresentation a(input, output);
            const auto top = findEmbeddedObjects(a, work);
            EXPECT_EQ(top->getPresentationCount(), 3u);
            // The scan has to run first, so that the repaired nested decks are part of what is
            // saved. The output is read only after the commit.
            a.save();
            a.commit();
        }
        // The nested levels give 0 + 2 + 1 = 3. The flattened shape of the top deck is not
        // counted, because the scan leaves that deck to its caller.
        EXPECT_EQ(progress.count, 3);
        shapeCounts.push_back(shapes.size());
        outputs.push_back(readFileBytes(output));
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }
    EXPECT_EQ(shapeCounts[0], shapeCounts[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
    // Without this check, two runs that both changed nothing would pass as equal.
    EXPECT_NE(outputs[0], readFileBytes(input));
}

// Six embedded objects cannot be repaired, each for a different reason, and the single repair in
// the message is the outer deck's own shape. One bad object must neither stop the run nor lose its
// bytes.
TEST(Embedded, ObjectsThatAreNotRepairableKeepTheirBodies) {
    ScratchDir scratch;
    DeckContents encryptedContents = withFlattened(2);
    encryptedContents.headerToken = TOKEN_ENCRYPTED;
    PptFile workbook;
    // Without a Current User stream this is a valid compound file but not a presentation.
    workbook.withCurrentUser = false;
    workbook.streams = {{"Workbook", Bytes(700, 9)}};
    Bytes notCompound{'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};

    Bytes corrupt = exOleObjStg(deckBytes(withFlattened(1))).body;
    // XOR with 0xFF changes a byte whatever its value. The two bytes lie past the size field at
    // the start of a compressed body, so the damage hits the compressed data.
    corrupt[20] ^= 0xFF;
    corrupt[21] ^= 0xFF;
    Bytes truncated = exOleObjStg(deckBytes(withFlattened(1))).body;
    truncated.resize(truncated.size() / 2);

    DeckContents outer = withFlattened(1, {deckBytes(encryptedContents), workbook.bytes(), notCompound});
    // This deck is readable and has a flattened shape, but its record is stored rather than
    // compressed, and such a record is left as it is.
    outer.rawStorages = {exOleObjStg(deckBytes(withFlattened(1)), false),  // stored, instance 0
                         Rec::atom(0x1011, corrupt, 0, 1), Rec::atom(0x1011, truncated, 0, 1)};
    std::string input = scratch.file("outer.ppt");
    deck(outer).write(input);
    std::string output = scratch.file("out.ppt");
    Outcome outcome = runFix(input, output);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "Successfully fixed 1 flattened embedded objects.");
    EXPECT_TRUE(scratch.temporaryFiles().empty());

    auto before = storageRecords(readBack(input));
    auto after = storageRecords(readBack(output));
    // Three objects come from the embedded list and three from the raw storages. The loop below
    // pairs them by index, so the output must keep their order.
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(after.size(), 6u);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].verInst, before[i].verInst) << "object " << i;
        EXPECT_EQ(after[i].body, before[i].body) << "object " << i;
    }
}

TEST(Embedded, CleanEmbeddedDeckIsRewrittenButNothingIsReported) {
    ScratchDir scratch;
    std::string input = scratch.file("outer.ppt");
    deck(withFlattened(0, {deckBytes(withFlattened(0))})).write(input);
    std::string output = scratch.file("out.ppt");
    Outcome outcome = runFix(input, output);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.message, "No problems found.");
    // Code 1 still produces an output file, and the nested deck in it must unpack and open.
    auto storages = storageRecords(readBack(output));
    ASSERT_EQ(storages.size(), 1u);
    std::string nested = scratch.file("nested.ppt");
    unpackStorage(storages[0], nested);
    PowerPointPresentation reopened(nested, scratch.file("unused.ppt"));
    EXPECT_TRUE(reopened.isPowerPoint());
    EXPECT_FALSE(reopened.isEncrypted());
}

// Two references lead to the same storage record here. Its two shapes must be counted once, giving
// 2 and not 4, and the output must still hold a single record.
TEST(Embedded, StorageNamedTwiceIsRepairedOnce) {
    ScratchDir scratch;
    DeckContents outer = withFlattened(0, {deckBytes(withFlattened(2))});
    outer.shareFirstStorage = true;
    std::string input = scratch.file("outer.ppt");
    deck(outer).write(input);
    std::string output = scratch.file("out.ppt");
    Outcome outcome = runFix(input, output);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "Successfully fixed 2 flattened embedded objects.");
    auto storages = storageRecords(readBack(output));
    ASSERT_EQ(storages.size(), 1u);
    std::string nested = scratch.file("nested.ppt");
    unpackStorage(storages[0], nested);
    auto flags = readBack(nested).allShapeFlags();
    // Two repaired shapes and the plain one.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 0xA00u), 3);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST(Embedded, AtomsOutsideTheEmbedListOrOfOtherTypesAreSkipped) {
    ScratchDir scratch;
    Bytes nested = deckBytes(withFlattened(1));
    // An ExObjList whose objects are linked (type 1) or controls (type 2),
    // and an ExOleObjAtom in an unrelated container.
    std::vector<Rec> list{Rec::atom(0x040A, le32(3)), exOleEmbed(1, 3, 1), exOleEmbed(2, 3, 2),
                          Rec::box(0x0FCE, {exOleEmbed(3, 3).children[0]}), exOleEmbed(4, 99)};
    // The last entry in the list names persist object 99, which is not among the three objects
    // added here, so the lookup finds nothing and must not fail.
    DocumentStreamBuilder builder;
    builder.object(1, Rec::box(0x03E8, {Rec::atom(0x03E9, Bytes(40, 0), 1), Rec::box(0x0409, list)}))
        .object(2, slide({plainShape(1)}))
        .object(3, exOleObjStg(nested));
    PptFile file;
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    std::string input = scratch.file("outer.ppt");
    file.write(input);

    CountingProgress progress;
    std::vector<RepairedShape> shapes;
    EmbeddedWork work(progress, shapes);
    PowerPointPresentation presentation(input, scratch.file("unused.ppt"));
    EXPECT_EQ(findEmbeddedObjects(presentation, work)->getObjectCount(), 0u);
}

TEST(Embedded, CorpusFilesGiveTheOutcomeTheirContentCallsFor) {
    auto files = corpusFiles();
    // The corpus is optional, so its absence skips the test instead of failing it.
    if (files.empty()) GTEST_SKIP() << "corpus folder absent";
    struct Expected {
        const char* fragment;
        int code;
        std::string message;
    };
    const std::vector<Expected> table = {
        {"Password_Protected", 2, "This tool cannot repair encrypted or password-protected files."},
        // A persist object whose length is negative as a signed count.
        {"clusterfuzz", 2, "I/O exception [Record length overrun]"},
        {"ecdl_paris", 2, "Old version of PowerPoint [Old version of PowerPoint]"},
        {"flat-first", 0, "Successfully fixed 1 flattened embedded objects."},
    };
    for (const std::string& input : files) {
        SCOPED_TRACE(input);
        ScratchDir scratch;
        Bytes original = readFileBytes(input);
        std::string output = scratch.file("out.ppt");
        Outcome outcome = runFix(input, output);
        // A file that matches no fragment is expected to be clean. If several fragments match a
        // path, the last one in the table wins.
        Expected expected{"", 1, "No problems found."};
        for (const Expected& e : table) {
            if (input.find(e.fragment) != std::string::npos) expected = e;
        }
        EXPECT_EQ(outcome.code, expected.code);
        EXPECT_EQ(outcome.message, expected.message);
        EXPECT_EQ(readFileBytes(input), original);
        EXPECT_TRUE(scratch.temporaryFiles().empty());
        // The checks below read the output, which is expected only for codes 0 and 1.
        if (outcome.code == 2) continue;
        PowerPointPresentation reopened(output, scratch.file("again.ppt"));
        EXPECT_TRUE(reopened.isPowerPoint() && !reopened.isEncrypted());
        auto accepted = olefileAccepts(output);
        // The result may hold no verdict, and then nothing is checked.
        if (accepted) {
            EXPECT_TRUE(*accepted);
        }
        // Nested presentations that were rewritten re-open too.
        int nestedDecks = 0;
        for (const ParsedRecord& storage : storageRecords(readBack(output))) {
            std::string nested = scratch.file("nested.bin");
            try {
                unpackStorage(storage, nested);
                PowerPointPresentation inner(nested, scratch.file("unused.ppt"));
                nestedDecks += inner.isPowerPoint();
            } catch (const std::exception&) {
                // Workbooks, documents and macros are not presentations.
            }
        }
        // The catch above hides a nested deck that fails to open, so for this file the exact
        // number is required.
        if (input.find("ppt_with_embeded") != std::string::npos) {
            EXPECT_EQ(nestedDecks, 2);
        }
    }
}

}  // namespace
}  // namespace trimora::test
