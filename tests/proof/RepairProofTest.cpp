/*
 * Builds small presentation files from a description, breaks or rearranges them in known ways, and
 * checks what proveRepair says about an original and its repaired counterpart. DeckLayout is the
 * description and build() turns it into file bytes, so a case is a few changed fields rather than
 * a stored binary. The expected exit codes are 0 when only the OLE flags differ as a repair would
 * change them, 1 for another difference, and 2 when the files cannot be compared. Further tests
 * open damaged containers directly, run real decks where a corpus is present, and check the
 * inflation limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>

#include "io/LittleEndian.h"
#include "proof/RawCompoundFile.h"
#include "proof/RepairProof.h"
#include "repair/FixFile.h"
#include "repair/InflationBudget.h"
#include "support/PptBuilder.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using proof::ProofResult;
using proof::proveRepair;
using test::Bytes;
using test::Rec;

// A deck with one flattened shape (1025) and an OLE shape with a picture on its slide, an
// extra stream, a storage, and what else a case needs; a repaired one is the
// same description with the flag cleared and the dropped stream left out.
struct DeckLayout {
    // Bit 0x10 is the OLE flag: 0xA10 has it set, and a repair leaves 0xA00.
    uint32_t flattenedFlags = 0xA10;
    uint32_t plainFlags = 0xA10;
    // In a shape's FSP record the id follows the 8-byte record header, so changing it shows at
    // byte 0x8; the flags come next, at byte 0xC.
    uint32_t plainSpid = 1026;
    // First body byte of the document atom. It lies behind two 8-byte headers, the container's and
    // the atom's, so a change is reported at byte 0x10 of persist object 1.
    uint8_t documentAtomByte = 0;
    bool slideFirst = false;      // persist objects written in another order
    bool twoEdits = false;        // the directory split over two user edits
    bool withoutSlide = false;
    bool wrongDirectoryOffset = false;
    std::optional<Bytes> nested;  // an embedded compound file
    std::vector<std::pair<std::string, Bytes>> streams{{"Pictures", {1, 2, 3, 4}}};
    ClassId storageClass{0x11, 0x22};
    bool workbook = true;  // a root stream a repair drops
    bool nestedStored = false;  // the embedded file stored, not compressed
};

// Covers one level only: a caller that sets nested must supply an embedded deck that is itself
// repaired, or the proof fails inside it.
DeckLayout repairedLayout() {
    DeckLayout layout;
    layout.flattenedFlags = 0xA00;
    layout.workbook = false;
    return layout;
}

// Persist ids are fixed whatever the writing order: 1 is the document, 2 the slide, 3 the embedded
// file. Set at most one of twoEdits and slideFirst, since each adds the document by its own branch
// and both together would add object 1 twice.
Bytes build(const DeckLayout& layout) {
    Bytes documentAtom(40, 0);
    documentAtom[0] = layout.documentAtomByte;
    std::vector<Rec> children{Rec::atom(0x03E9, documentAtom, 1)};
    if (layout.nested) {
        children.push_back(Rec::box(0x0409, {Rec::atom(0x040A, test::le32(1)), test::exOleEmbed(1, 3)}));
    }
    // Refers to persist object 2, the slide added below.
    Bytes persistAtom = test::le32(2);
    persistAtom.resize(20, 0);
    children.push_back(Rec::box(0x0FF0, {Rec::atom(0x03F3, persistAtom)}, 0));
    const Rec document = Rec::box(0x03E8, children);
    // Both shapes start with the same flags; beside the id, only the extra property 0x010B on the
    // second tells them apart. That is what makes 1025 count as flattened and 1026 not, so
    // clearing the flag on 1026 must be refused.
    const Rec slide = test::slide({test::shape(1025, layout.flattenedFlags, {{0x007F, 0x00800080}, {0x0104, 1}}),
                                   test::shape(layout.plainSpid, layout.plainFlags, {{0x007F, 0x00800080}, {0x0104, 1}, {0x010B, 1}})});
    test::DocumentStreamBuilder builder;
    // Committing here puts the document in an edit of its own; the objects that follow go into the
    // second one, closed by the commit further down.
    if (layout.twoEdits) {
        builder.object(1, document).commitEdit();
    } else if (!layout.slideFirst) {
        builder.object(1, document);
    }
    if (!layout.withoutSlide) {
        builder.object(2, slide);
    }
    if (layout.nested) {
        builder.object(3, test::exOleObjStg(*layout.nested, !layout.nestedStored));
    }
    if (layout.slideFirst) {
        builder.object(1, document);
    }
    builder.commitEdit();
    test::PptFile file;
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    if (layout.wrongDirectoryOffset) {
        // The directory's word for the slide, found just before the newest edit.
        Bytes& bytes = *file.document;
        const Bytes word = test::le32(builder.offsetOf(2));
        // The last match is taken because the same four bytes could also turn up earlier, in
        // object data. Only the directory word moves, by 8; the slide stays where it was written.
        auto at = std::find_end(bytes.begin(), bytes.begin() + file.offsetToCurrentEdit, word.begin(), word.end());
        writeLE32(&*at, builder.offsetOf(2) + 8);
    }
    file.streams = layout.streams;
    if (layout.workbook) {
        file.streams.push_back({"Workbook", {7, 7, 7}});
    }
    file.storages = {{"ObjectPool", layout.storageClass}};
    return file.bytes();
}

// googletest makes a new fixture for each test, so files are not shared between tests; within one
// test, writing a name again replaces the file.
class RepairProofTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = scratch.file(name);
        test::writeFileBytes(path, bytes);
        return path;
    }
    test::ScratchDir scratch;
};

// Proof must not depend on byte layout: the tool's own output and three differently arranged
// correct repairs all have to give the same two shapes.
TEST_F(RepairProofTest, RepairsOfTheToolAndCorrectRepairsLaidOutOtherwiseAreProven) {
    const Bytes nestedOriginal = build(DeckLayout{});
    const Bytes nestedRepaired = build(repairedLayout());
    DeckLayout outer;
    outer.nested = nestedOriginal;
    const std::string original = write("original.ppt", build(outer));

    FixFile fixer;
    std::string message;
    const std::string own = scratch.file("own.ppt");
    ASSERT_EQ(fixer.fix(original, own, message), FIX_REPAIRED) << message;
    // One flattened shape per level, both with id 1025 on slide "1". The first field is the path
    // of embedding ids: empty for the outer deck, {1} for the deck inside it.
    const std::vector<RepairedShape> expected{{{}, "1", 1025}, {{1}, "1", 1025}};
    ASSERT_EQ(fixer.getShapes().size(), 2u);

    struct Case {
        const char* name;
        DeckLayout repaired;
    };
    std::vector<Case> cases;
    // The name also becomes the file name, so names must be distinct and valid in a path.
    cases.push_back({"same description, other container layout", repairedLayout()});
    cases.push_back({"persist objects in another order", repairedLayout()});
    cases.back().repaired.slideFirst = true;
    cases.push_back({"embedded presentation stored uncompressed", repairedLayout()});
    cases.back().repaired.nestedStored = true;
    std::vector<std::pair<std::string, std::string>> files{{"the tool's own repair", own}};
    for (Case& c : cases) {
        c.repaired.nested = nestedRepaired;
        files.emplace_back(c.name, write(std::string(c.name) + ".ppt", build(c.repaired)));
    }
    for (const auto& [name, path] : files) {
        const ProofResult proof = proveRepair(original, path);
        EXPECT_EQ(proof.exitCode(), 0) << name << ": " << proof.message;
        // The order in which levels are reported is left open, so a copy is sorted into the order
        // of the expected list.
        auto shapes = proof.shapes;
        std::sort(shapes.begin(), shapes.end(),
                  [](const RepairedShape& a, const RepairedShape& b) { return a.embedding < b.embedding; });
        EXPECT_EQ(shapes, expected) << name;
        EXPECT_EQ(proof.summary(), "Only the OLE flags of 2 shapes differ.") << name;
    }
}

// Each case starts from a correct repair and spoils one thing, so the message can be pinned to
// that damage and to the level where it sits.
TEST_F(RepairProofTest, EachDamageIsNamedAtItsLevel) {
    const Bytes nestedOriginal = build(DeckLayout{});
    DeckLayout outer;
    outer.nested = nestedOriginal;
    const std::string original = write("original.ppt", build(outer));

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*damage)(DeckLayout&);
        const char* level;
        const char* names;  // what the message must name
    };
    const std::vector<Case> cases{
        {"flag cleared on a shape that is not flattened", [](DeckLayout& s) { s.plainFlags = 0xA00; }, "presentation: ",
         "shape 1026: OLE flag cleared, but the shape is not a flattened object"},
        {"flattened shape left", [](DeckLayout& s) { s.flattenedFlags = 0xA10; }, "presentation: ",
         "shape 1025 on slide 1: the OLE flag of a flattened object was not cleared"},
        {"another byte of an FSP", [](DeckLayout& s) { s.plainSpid = 1027; }, "presentation: ", "shape 1026: byte 0x8"},
        {"another flag of an FSP", [](DeckLayout& s) { s.plainFlags = 0xA11; }, "presentation: ", "shape 1026: byte 0xC"},
        {"persist object changed", [](DeckLayout& s) { s.documentAtomByte = 1; }, "presentation: ",
         "persist object 1 (record type 0x3E8): byte 0x10 differs"},
        {"persist object missing", [](DeckLayout& s) { s.withoutSlide = true; }, "presentation: ",
         "persist object 2 is missing"},
        {"wrong directory offset", [](DeckLayout& s) { s.wrongDirectoryOffset = true; }, "presentation: ",
         "bytes between persist objects"},
        {"directory split over two edits", [](DeckLayout& s) { s.twoEdits = true; }, "presentation: ",
         "more than one user edit"},
        {"root stream dropped", [](DeckLayout& s) { s.streams.clear(); }, "presentation: ",
         "stream 'Pictures' is missing from the repaired file"},
        {"root stream changed", [](DeckLayout& s) { s.streams[0].second[2] = 9; }, "presentation: ",
         "stream 'Pictures': byte 0x2 differs"},
        {"storage class id lost", [](DeckLayout& s) { s.storageClass = {}; }, "presentation: ",
         "storage 'ObjectPool': class id differs"},
        {"excluded stream kept", [](DeckLayout& s) { s.workbook = true; }, "presentation: ",
         "stream 'Workbook' is kept, but a repair leaves it out"},
        {"nested presentation changed",
         [](DeckLayout& s) {
             // The outer deck stays correct here. The text equals that of the "persist object
             // changed" case, so only the level prefix shows that the inner deck was compared.
             DeckLayout inner = repairedLayout();
             inner.documentAtomByte = 5;
             s.nested = build(inner);
         },
         "embedded presentation 1: ", "persist object 1 (record type 0x3E8): byte 0x10 differs"},
        {"nested presentation left unrepaired",
         [](DeckLayout& s) {
             // The Workbook stream is left out as a repair would do, so that the uncleared flag is
             // the only thing wrong.
             DeckLayout inner;
             inner.workbook = false;
             s.nested = build(inner);
         }, "embedded presentation 1: ",
         "shape 1025 on slide 1: the OLE flag of a flattened object was not cleared"},
    };
    for (const Case& c : cases) {
        DeckLayout repaired = repairedLayout();
        repaired.nested = build(repairedLayout());
        c.damage(repaired);
        const ProofResult proof = proveRepair(original, write("damaged.ppt", build(repaired)));
        EXPECT_EQ(proof.exitCode(), 1) << c.name << ": " << proof.message;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the level.
        EXPECT_EQ(proof.message.rfind(c.level, 0), 0u) << c.name << ": " << proof.message;
        EXPECT_NE(proof.message.find(c.names), std::string::npos) << c.name << ": " << proof.message;
        // A failed proof lists no shapes, even where some flags were cleared correctly, as in the
        // outer deck of the nested cases.
        EXPECT_TRUE(proof.shapes.empty()) << c.name;
    }
}

// A readable container lacking the main stream is a difference, exit code 1, not an unreadable
// input. The storage and the Pictures stream match the original, so the message can be compared
// whole.
TEST_F(RepairProofTest, ARepairedFileWithoutItsDocumentStreamDiffers) {
    const std::string original = write("original.ppt", build(repairedLayout()));
    test::PptFile file;
    file.document.reset();
    file.storages = {{"ObjectPool", DeckLayout{}.storageClass}};
    file.streams = DeckLayout{}.streams;
    const ProofResult proof = proveRepair(original, write("nodocument.ppt", file.bytes()));
    EXPECT_EQ(proof.exitCode(), 1);
    EXPECT_EQ(proof.message, "presentation: stream 'PowerPoint Document' is missing from the repaired file");
}

// Shape 1026 still carries its OLE flag in both files, which is right for a shape that is not
// flattened, so nothing counts as changed.
TEST_F(RepairProofTest, ACleanDeckAndItsCopyDifferInNoFlag) {
    DeckLayout clean = repairedLayout();
    clean.workbook = false;
    const Bytes bytes = build(clean);
    const ProofResult proof = proveRepair(write("clean.ppt", bytes), write("copy.ppt", bytes));
    EXPECT_EQ(proof.exitCode(), 0) << proof.message;
    EXPECT_EQ(proof.summary(), "Only the OLE flags of 0 shapes differ.");
}

TEST_F(RepairProofTest, UnreadableInputsAreTroubleNotDifferences) {
    const std::string deck = write("deck.ppt", build(repairedLayout()));
    const std::string text = write("text.ppt", Bytes{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(proveRepair(scratch.file("missing.ppt"), deck).exitCode(), 2);
    EXPECT_EQ(proveRepair(deck, scratch.file("missing.ppt")).exitCode(), 2);
    EXPECT_EQ(proveRepair(text, deck).exitCode(), 2);
    // A repaired file that is no compound file at all cannot be compared.
    const ProofResult proof = proveRepair(deck, text);
    EXPECT_EQ(proof.exitCode(), 2);
    // The message starts with the path, which tells the user which of the two inputs could not be
    // read.
    EXPECT_EQ(proof.message, text + ": not a compound file");
}

// The name of a root stream is read from the raw directory entry: a copy
// that loses it shows as a difference, not as an equal file.
TEST_F(RepairProofTest, ANameLostInTheRepairedFileIsCaught) {
    const Bytes original = build(repairedLayout());
    Bytes repaired = original;
    const std::u16string name = u"Pictures";
    Bytes pattern;
    for (char16_t c : name) {
        test::appendLE16(pattern, c);
    }
    // Finds the UTF-16LE name, which starts its directory entry; the assertion guards the writes
    // through the iterator below.
    auto at = std::search(repaired.begin(), repaired.end(), pattern.begin(), pattern.end());
    ASSERT_NE(at, repaired.end());
    // The name field takes 64 bytes and is followed by its length in bytes, terminator included.
    // "Pictures" has 18; a length of 2 leaves the terminator alone, an empty name.
    std::fill(at, at + 64, 0);
    writeLE16(&*(at + 64), 2);
    const ProofResult proof = proveRepair(write("original.ppt", original), write("nameless.ppt", repaired));
    EXPECT_EQ(proof.exitCode(), 1);
    EXPECT_NE(proof.message.find("empty name"), std::string::npos) << proof.message;
}

TEST_F(RepairProofTest, DirectoryLoopsAndChainsPastTheFileAreDamage) {
    const Bytes good = build(repairedLayout());
    // The first directory sector's successor made itself: a chain that loops.
    Bytes looped = good;
    // Header offset 48 holds the first directory sector, offset 76 the first FAT sector.
    const uint32_t firstDirectory = readLE32(looped.data() + 48);
    const uint32_t firstFat = readLE32(looped.data() + 76);
    // Sector n starts at 512 * (n + 1) because the header fills the first 512 bytes, and a FAT
    // entry takes 4. With FAT sector 0 and directory sector 1, the entry is at 512 + 4 = 516.
    writeLE32(looped.data() + 512 * (firstFat + 1) + 4 * firstDirectory, firstDirectory);
    EXPECT_THROW(proof::RawCompoundFile(std::make_shared<MemorySource>(looped)), proof::CompoundDamage);
    Bytes pastEnd = good;
    // Sector 0x00FFFFFF would start at 8 GiB, far past the end of this file and beyond a 32-bit
    // offset.
    writeLE32(pastEnd.data() + 48, 0x00FFFFFF);
    EXPECT_THROW(proof::RawCompoundFile(std::make_shared<MemorySource>(pastEnd)), proof::CompoundDamage);
    Bytes manyFat = good;
    // Offset 44 is the count of FAT sectors. This value claims about 1 TiB of them, so it has to
    // be rejected against the file's real size.
    writeLE32(manyFat.data() + 44, 0x7FFFFFFF);
    EXPECT_THROW(proof::RawCompoundFile(std::make_shared<MemorySource>(manyFat)), proof::CompoundDamage);
}

// The files are equal and would otherwise be proven, so exit code 2 can come only from the flag,
// which is set before the call.
TEST_F(RepairProofTest, ASetStopFlagEndsTheComparison) {
    const Bytes bytes = build(repairedLayout());
    const std::atomic<bool> stop{true};
    const ProofResult proof = proveRepair(write("a.ppt", bytes), write("b.ppt", bytes), &stop);
    EXPECT_EQ(proof.exitCode(), 2);
    EXPECT_EQ(proof.message, "the comparison was stopped");
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST_F(RepairProofTest, CorpusDecksAndTheirRepairsAreProven) {
    const auto files = test::corpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "corpus folder absent";
    }
    for (const std::string& path : files) {
        FixFile fixer;
        std::string message;
        const std::string output = scratch.file("repaired.ppt");
        // The output name is shared by all decks; removing it keeps one deck from being compared
        // with the repair of the one before.
        std::filesystem::remove(output);
        const int outcome = fixer.fix(path, output, message);
        // After any other outcome an output file must exist, even if no shape was changed, because
        // a missing file would give exit code 2 below.
        if (outcome == FIX_FAILED) {
            continue;
        }
        const ProofResult proof = proveRepair(path, output);
        EXPECT_EQ(proof.exitCode(), 0) << path << ": " << proof.message;
        EXPECT_EQ(proof.shapes.size(), fixer.getShapes().size()) << path;
        // The deck itself is a repair of itself only when the rule selects
        // nothing and it is already laid out as a repair writes it.
        const ProofResult copy = proveRepair(path, path);
        // A deck with shapes to repair, offered as its own repair, still has their flags set and
        // must be refused.
        if (!fixer.getShapes().empty()) {
            EXPECT_EQ(copy.exitCode(), 1) << path << ": " << copy.message;
        }
    }
}


// Bounded as the repair is: one level's storages are claimed by their
// declared sizes before any of them is inflated, against the same limit.
TEST_F(RepairProofTest, EmbeddedStoragesAreBoundedByTheRepairsInflationLimit) {
    // The proof has its own limit function, which must agree with the repair's; the last size
    // would wrap if it were simply multiplied by 3 or more.
    for (const uint64_t size : {uint64_t{0}, uint64_t{4096}, uint64_t{100} << 20, UINT64_MAX / 2}) {
        EXPECT_EQ(proof::defaultInflationLimit(size), InflationBudget::forFileSize(size)) << size;
    }
    const Bytes nested = build(repairedLayout());
    DeckLayout outer;
    outer.nested = nested;
    const std::string original = write("original.ppt", build(outer));
    DeckLayout repairedOuter = repairedLayout();
    repairedOuter.nested = build(repairedLayout());
    const std::string repaired = write("repaired.ppt", build(repairedOuter));
    // The embedded deck's uncompressed length is what its storage declares. A limit of exactly
    // that size passes, so the limit is inclusive and the original and the repaired file are not
    // added together.
    const uint64_t declared = nested.size();
    EXPECT_EQ(proveRepair(original, repaired, nullptr, declared).exitCode(), 0);
    EXPECT_EQ(proveRepair(original, repaired, nullptr, proof::UNLIMITED_INFLATION).exitCode(), 0);
    const ProofResult over = proveRepair(original, repaired, nullptr, declared - 1);
    EXPECT_EQ(over.exitCode(), 2);
    EXPECT_EQ(over.message, original + ": the embedded objects would inflate to more than " +
                                sizeText(declared - 1) +
                                "; if you trust the file, raise the limit with --max-inflate SIZE");

    // A storage that declares 2 GiB behind data that deflate could have
    // made it from: past the default limit of a small deck, refused before
    // a byte of it is inflated.
    Bytes body = test::le32(0x80000000u);
    // 2 MiB of filler against 2 GiB declared is a ratio of 1024, just under the roughly 1032 that
    // deflate can reach, so the declared size cannot be dismissed as impossible. The product wraps
    // at 32 bits and its top byte is kept: 0x00, 0x9E, 0x3C and so on. The filler need not
    // inflate, as the refusal comes first.
    for (uint32_t i = 0; i < (2u << 20); ++i) {
        body.push_back(static_cast<uint8_t>(i * 2654435761u >> 24));
    }
    test::Rec bomb = test::Rec::atom(0x1011, body, 0, 1);
    test::DeckContents contents;
    contents.flattened = 1;
    contents.rawStorages = {bomb};
    const std::string bombed = write("bomb.ppt", test::deckBytes(contents));
    // Passing the same file twice is enough, since the refusal comes before any comparison. Only
    // part of the message is checked, as the default limit depends on the file size.
    const ProofResult refused = proveRepair(bombed, bombed);
    EXPECT_EQ(refused.exitCode(), 2) << refused.message;
    EXPECT_NE(refused.message.find("would inflate to more than"), std::string::npos) << refused.message;
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

}  // namespace
}  // namespace trimora
