/*
 * Checks how a presentation is opened, classified and written back, using compound files built in
 * a scratch folder and, where there is one, a corpus folder. The first two tests stop after the
 * constructor and look at its classification or its exception text. The other two go through
 * expectFaithfulRewrite, which opens, repairs, saves and commits, then reads input and output
 * again and compares them. Persist objects may differ by one byte per repaired shape, while the
 * other root entries are carried over or dropped by a fixed list.
 */
#include <gtest/gtest.h>

#include <set>

#include "errors/Exception.h"
#include "ppt/PowerPointPresentation.h"
#include "ppt/Progress.h"
#include "repair/FlattenedObjects.h"
#include "support/TestFiles.h"

namespace trimora::test {
namespace {

TEST(Presentation, ClassifiesByHeaderToken) {
    struct Case {
        uint32_t token;
        uint16_t firstType;
        bool powerPoint;
        bool encrypted;
    };
    ScratchDir scratch;
    // Tokens 0 and 0x12345678 are neither PowerPoint nor encrypted. In the last row the token is
    // plain but the first record is 0x03E9 instead of 0x03E8, and that alone makes the file count
    // as encrypted.
    for (const Case& c : {Case{TOKEN_PLAIN, 0x03E8, true, false}, Case{TOKEN_ENCRYPTED, 0x03E8, true, true},
                          Case{0, 0x03E8, false, false}, Case{0x12345678, 0x03E8, false, false},
                          Case{TOKEN_PLAIN, 0x03E9, true, true}}) {
        DocumentStreamBuilder builder;
        builder.object(1, Rec::box(c.firstType, {Rec::atom(0x03E9, Bytes(40, 0), 1)}));
        PptFile file;
        file.headerToken = c.token;
        file.document = builder.bytes();
        file.offsetToCurrentEdit = builder.currentEditOffset();
        // Rows two to four get edit offset 3, too small to lie behind even one 8-byte record
        // header, so classification must not follow it. The 0x03E9 row keeps its valid offset, so
        // its result comes from the record type.
        if (c.encrypted || !c.powerPoint) {
            // These files are never loaded, so a damaged document must not matter.
            file.offsetToCurrentEdit = c.firstType == 0x03E8 ? 3 : file.offsetToCurrentEdit;
        }
        std::string path = scratch.file("token.ppt");
        file.write(path);
        PowerPointPresentation presentation(path, scratch.file("out.ppt"));
        EXPECT_EQ(presentation.isPowerPoint(), c.powerPoint) << std::hex << c.token;
        EXPECT_EQ(presentation.isEncrypted(), c.encrypted) << std::hex << c.token;
    }
}

TEST(Presentation, OldVersionsAndMissingStreams) {
    ScratchDir scratch;
    // Turns the outcome of opening into a string that can be compared. An exception of another
    // type than Exception is not caught here and fails the test.
    auto message = [&](const PptFile& file) -> std::string {
        std::string path = scratch.file("case.ppt");
        file.write(path);
        try {
            PowerPointPresentation presentation(path, scratch.file("out.ppt"));
            return "opened";
        } catch (const Exception& e) {
            return e.getMessage();
        }
    };
    PptFile good = deck({});
    EXPECT_EQ(message(good), "opened");
    for (const char* name : {"PP40", "Header"}) {
        PptFile old = good;
        old.streams.emplace_back(name, Bytes{1, 2, 3});
        EXPECT_EQ(message(old), "Old version of PowerPoint [Old version of PowerPoint]") << name;
        old.withCurrentUser = false;  // rejected before Current User is read
        EXPECT_EQ(message(old), "Old version of PowerPoint [Old version of PowerPoint]") << name;
    }
    // The name counts only for a stream: a storage called Header does not make the file an old
    // version.
    PptFile headerStorage = good;
    headerStorage.storages.emplace_back("Header", ClassId{});
    EXPECT_EQ(message(headerStorage), "opened");

    PptFile noDocument = good;
    noDocument.document.reset();
    EXPECT_EQ(message(noDocument), "I/O exception [Error opening stream [PowerPoint Document]]");
    // With an unknown token as well, the missing stream is still what gets reported, not a file
    // that is merely no PowerPoint.
    noDocument.headerToken = 0;
    EXPECT_EQ(message(noDocument), "I/O exception [Error opening stream [PowerPoint Document]]");
}

void expectFaithfulRewrite(const std::string& input, const std::string& output, int expectedFixes) {
    CountingProgress progress;
    {
        // The inner scope destroys the presentation before the output is read back. The order
        // inside matters too: repair changes the records, save writes them, commit comes last.
        PowerPointPresentation presentation(input, output);
        ASSERT_TRUE(presentation.isPowerPoint());
        ASSERT_FALSE(presentation.isEncrypted());
        std::vector<RepairedShape> shapes;
        repairFlattenedObjects(presentation.getDocument(), progress, shapes);
        presentation.save();
        presentation.commit();
    }
    EXPECT_EQ(progress.count, expectedFixes);
    ReadBack before = readBack(input);
    ReadBack after = readBack(output);
    EXPECT_EQ(after.parsed.editOffsets.size(), 1u);
    // Bytes 8 to 11 of the edit body point to the previous edit. Zero ends the chain, so the edits
    // of the input must have been merged into one.
    EXPECT_EQ(readLE32(after.parsed.userEdit.data() + 8), 0u);
    ASSERT_EQ(before.objects.size(), after.objects.size());
    int changedFlags = 0;
    for (const auto& [id, record] : before.objects) {
        const ParsedRecord& written = after.objects.at(id);
        // The stored length leaves out the 8-byte record header, so the header is added here and
        // compared along with the body.
        Bytes a(before.document.begin() + record.offset, before.document.begin() + record.offset + 8 + record.length);
        Bytes b(after.document.begin() + written.offset, after.document.begin() + written.offset + 8 + written.length);
        ASSERT_EQ(a.size(), b.size()) << "persist object " << id;
        for (size_t i = 0; i < a.size(); ++i) changedFlags += a[i] != b[i];
    }
    // Clearing the flag changes one byte per shape.
    EXPECT_EQ(changedFlags, expectedFixes);

    CompoundEntry in = readCompoundTree(input);
    CompoundEntry out = readCompoundTree(output);
    EXPECT_EQ(in.classId, out.classId);
    for (const CompoundEntry& child : in.children) {
        static const std::set<std::string> excluded{"Current User", "PowerPoint Document", "Workbook", "Data",
                                                    "1Table", "0Table", "WordDocument"};
        const CompoundEntry* copy = out.child(child.name);
        // The list holds for streams of the root only; a storage with one of these names must be
        // copied like others. The two presentation streams are rewritten and so not compared here,
        // while the remaining listed ones must be gone.
        if (!child.isStorage && excluded.count(child.name)) {
            if (child.name != "Current User" && child.name != "PowerPoint Document") {
                EXPECT_EQ(copy, nullptr) << child.name;
            }
            continue;
        }
        ASSERT_NE(copy, nullptr) << child.name;
        EXPECT_EQ(copy->isStorage, child.isStorage);
        EXPECT_EQ(copy->data, child.data) << child.name;
    }
    auto accepted = olefileAccepts(output);
    // Without a verdict from the outside reader the check is skipped.
    if (accepted) {
        EXPECT_TRUE(*accepted) << output;
    }
}

TEST(Presentation, RoundTripKeepsEverythingButTheClearedFlags) {
    ScratchDir scratch;
    DeckContents contents;
    // Only the two flattened shapes may change. The shape with a picture and the two plain ones
    // are there to show that they are left alone, hence two expected fixes below.
    contents.flattened = 2;
    contents.withPicture = 1;
    contents.plain = 2;
    contents.extraEdits = 2;
    contents.streams = {{"Pictures", Bytes(9000, 0x33)}, {"Workbook", Bytes{1}}, {"\x05SummaryInformation", Bytes(48, 5)}};
    PptFile file = deck(contents);
    file.storages.emplace_back("ObjectPool", ClassId{1, 2, 3});
    file.streams.emplace_back("ObjectPool/MBD0001/Inner", Bytes(5000, 7));
    file.rootClassId = ClassId{0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11, 0x86, 0xEA, 0, 0xAA, 0, 0xB9, 0x29, 0xE8};
    std::string input = scratch.file("deck.ppt");
    file.write(input);
    expectFaithfulRewrite(input, scratch.file("out.ppt"), 2);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST(Presentation, CorpusFilesRoundTrip) {
    auto files = corpusFiles();
    if (files.empty()) GTEST_SKIP() << "corpus folder absent";
    ScratchDir scratch;
    int rewritten = 0;
    for (const std::string& input : files) {
        SCOPED_TRACE(input);
        std::unique_ptr<PowerPointPresentation> probe;
        try {
            probe = std::make_unique<PowerPointPresentation>(input, scratch.file("probe.ppt"));
        } catch (const Exception&) {
            continue;  // old versions and damaged files: the driver's tests cover them
        }
        bool usable = probe->isPowerPoint() && !probe->isEncrypted();
        // The probe is closed before the same input is opened again for the rewrite.
        probe.reset();
        if (!usable) continue;
        bool flattened = input.find("flat-first") != std::string::npos;
        expectFaithfulRewrite(input, scratch.file("out.ppt"), flattened ? 1 : 0);
        ++rewritten;
    }
    // Skipped files do not count, so a corpus where nearly nothing opens cannot pass unnoticed.
    EXPECT_GE(rewritten, 5);
}

}  // namespace
}  // namespace trimora::test
