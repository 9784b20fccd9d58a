/*
 * Damages presentations and checks that the repair still ends in an orderly way. One sound deck is
 * built in memory, and changed copies of it go to disk and through runFix. Targeted damage to
 * offsets, lengths and headers must give code 2 with a message and leave the input as it was.
 * Random damage may end in any of the codes 0 to 2, but must not leave temporary files.
 */
#include <gtest/gtest.h>

#include <random>

#include "repair/RepairSupport.h"

namespace trimora::test {
namespace {

// A deck with a bit of everything: several edits, shapes, an embedded deck.
PptFile richDeck() {
    DeckContents inner;
    inner.flattened = 1;
    DeckContents contents;
    contents.flattened = 2;
    contents.withPicture = 1;
    contents.plain = 2;
    contents.extraEdits = 1;
    contents.embedded = {deckBytes(inner)};
    return deck(contents);
}

// The input's bytes are read before the run and compared afterwards. An empty fragment accepts any
// message that is not empty.
void expectOrderlyFailure(const PptFile& file, const std::string& name, const std::string& fragment = "") {
    SCOPED_TRACE(name);
    ScratchDir scratch;
    std::string input = scratch.file("damaged.ppt");
    file.write(input);
    Bytes original = readFileBytes(input);
    Outcome outcome = runFix(input, scratch.file("out.ppt"));
    EXPECT_EQ(outcome.code, 2) << outcome.message;
    EXPECT_FALSE(outcome.message.empty());
    if (!fragment.empty()) {
        EXPECT_NE(outcome.message.find(fragment), std::string::npos) << outcome.message;
    }
    EXPECT_EQ(readFileBytes(input), original);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST(DamagedInput, StructuralDamageEndsInAClearMessage) {
    PptFile good = richDeck();
    const Bytes& doc = *good.document;
    uint32_t edit = good.offsetToCurrentEdit;
    // The 8 skips the record header. In the body, offset 8 holds the previous edit's offset and
    // offset 12 that of the persist directory.
    uint32_t directory = readLE32(doc.data() + edit + 8 + 12);

    // Each call changes a fresh copy, so damage does not add up between cases.
    auto with = [&](auto change) {
        PptFile file = good;
        change(file);
        return file;
    };
    expectOrderlyFailure(with([&](PptFile& f) { f.document->resize(doc.size() / 2); }), "stream cut in half");
    expectOrderlyFailure(with([&](PptFile& f) { f.document->resize(edit + 12); }), "user edit cut short");
    expectOrderlyFailure(with([&](PptFile& f) { f.offsetToCurrentEdit = static_cast<uint32_t>(doc.size() + 100); }),
                         "edit offset beyond the stream", "reading 0 bytes from stream");
    expectOrderlyFailure(with([&](PptFile& f) { writeLE32(f.document->data() + edit + 8 + 8, edit); }),
                         "edit that points at itself", "Loop detected in Persistent Directory");
    expectOrderlyFailure(with([&](PptFile& f) { writeLE32(f.document->data() + directory + 4, 0xFFFFFFF0); }),
                         "directory longer than the stream");
    expectOrderlyFailure(with([&](PptFile& f) {
                             // Garbage directory entry: every id points at offset 3.
                             writeLE32(f.document->data() + directory + 8, 1 | (2u << 20));
                             // The word above packs first id 1 into the low 20 bits and count 2
                             // into the upper 12, so these two offsets belong to ids 1 and 2.
                             writeLE32(f.document->data() + directory + 12, 3);
                             writeLE32(f.document->data() + directory + 16, 3);
                         }),
                         "garbage directory entries");
    uint32_t documentContainer = parseDocument(doc, edit).directory.at(1);
    // This length plus the 8-byte header is 2^32, which wraps to 0 in 32-bit arithmetic.
    expectOrderlyFailure(with([&](PptFile& f) { writeLE32(f.document->data() + documentContainer + 4, 0xFFFFFFF8); }),
                         "huge document container length", "Record length overrun");
    expectOrderlyFailure(with([&](PptFile& f) { f.currentUser = Bytes{0, 0, 0xF6, 0x0F, 20, 0}; }),
                         "Current User header cut short", "I/O exception");
}

TEST(DamagedInput, RandomCorruptionNeverCrashesOrLeaksFiles) {
    PptFile good = richDeck();
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(20261216);
    ScratchDir scratch;
    std::string input = scratch.file("mutant.ppt");
    // Indexed by exit code, so the range assertions must come before the increment.
    int outcomes[3] = {0, 0, 0};
    for (int round = 0; round < 300; ++round) {
        PptFile mutant = good;
        Bytes& doc = *mutant.document;
        int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            size_t at = random() % doc.size();
            doc[at] = static_cast<uint8_t>(random());
        }
        // The cut comes after the byte changes because it can leave the stream empty, and a
        // remainder by size 0 is undefined.
        if (random() % 8 == 0) doc.resize(random() % doc.size());
        mutant.write(input);
        Outcome outcome = runFix(input, scratch.file("out.ppt"));
        ASSERT_GE(outcome.code, 0);
        ASSERT_LE(outcome.code, 2);
        ++outcomes[outcome.code];
        EXPECT_FALSE(outcome.message.empty());
        ASSERT_TRUE(scratch.temporaryFiles().empty()) << "round " << round;
    }
    // The mutations must exercise both the failures and the repairs.
    EXPECT_GT(outcomes[2], 0);
    EXPECT_GT(outcomes[0] + outcomes[1], 0);
}

}  // namespace
}  // namespace trimora::test
