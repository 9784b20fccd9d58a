/*
 * Builds decks in memory, writes each to its own scratch folder, runs the repair on it and
 * compares exit code, message and input bytes with what the table expects. Some cases go through
 * the stream builder, to shape persist ids, edits and record lengths directly, the others through
 * DeckContents. Peak memory is checked once after the loop, so all cases share one budget.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "repair/RepairSupport.h"

namespace trimora::test {
namespace {

// The count covers this deck's own shapes only; shapes in embedded decks add to the total in the
// expected message.
DeckContents flattened(int n, std::vector<Bytes> embedded = {}) {
    DeckContents c;
    c.flattened = n;
    c.embedded = std::move(embedded);
    return c;
}

PptFile fromStream(DocumentStreamBuilder& builder) {
    PptFile file;
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    return file;
}

// Object ids run from 1 and storage ids from firstStorageId. With a count of 0 the loop adds
// nothing and the list holds just its zero counter.
Rec documentWithObjects(uint32_t firstStorageId, size_t count) {
    std::vector<Rec> list{Rec::atom(0x040A, le32(static_cast<uint32_t>(count)))};
    for (size_t i = 0; i < count; ++i) {
        list.push_back(exOleEmbed(static_cast<uint32_t>(i + 1), firstStorageId + static_cast<uint32_t>(i)));
    }
    return Rec::box(0x03E8, {Rec::atom(0x03E9, Bytes(40, 0), 1), Rec::box(0x0409, std::move(list))});
}

// Decks made to cost a reader unbounded work: each must end in an orderly
// outcome with its message, leave the input as it was and leave no file.
TEST(HostileInput, EveryCraftedDeckEndsWithAnOutcome) {
    struct Case {
        const char* name;
        // A function rather than a finished deck, so that only the deck under test is in memory
        // and the peak stays meaningful.
        std::function<PptFile()> build;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"persist ids sharing one object",
         [] {
             DocumentStreamBuilder b;
             b.object(1, documentWithObjects(3, 0)).object(2, slide({flattenedOleShape(1025)}));
             for (uint32_t id = 3; id < 3000; ++id) b.alias(id, 2);
             return fromStream(b);
         },
         2, "I/O exception [Persist objects overlap]"},
        {"an inflation bomb: 100 KiB declared, 64 MiB inside",
         [] {
             // The prefix claims 102,400 bytes while the zlib data yields 67,108,864, about 655
             // times more. The one repair expected is the outer deck's own shape.
             Bytes body = le32(100 * 1024);
             Bytes packed = zlibCompress(Bytes(64u << 20, 0));
             body.insert(body.end(), packed.begin(), packed.end());
             DeckContents c = flattened(1);
             c.rawStorages = {Rec::atom(0x1011, body, 0, 1)};
             return deck(c);
         },
         0, "Successfully fixed 1 flattened embedded objects."},
        {"8000 edits over one directory of 20000 objects",
         [] {
             DocumentStreamBuilder b;
             b.object(1, documentWithObjects(3, 0)).object(2, slide({flattenedOleShape(1025)}));
             for (uint32_t id = 3; id < 20000; ++id) b.object(id, Rec::atom(0x2000, Bytes{1}));
             // Walking some 20,000 directory entries again for each edit would take about 160
             // million visits.
             b.repeatEdits(8000);
             return fromStream(b);
         },
         0, "Successfully fixed 1 flattened embedded objects."},
        {"300 embedded presentations",
         [] { return deck(flattened(0, std::vector<Bytes>(300, deckBytes(flattened(1))))); },
         0, "Successfully fixed 300 flattened embedded objects."},
        {"presentations nested 40 deep (the deepest 8 are left as they are)",
         [] {
             // One deck here, 39 around it and the outermost make 41, each with one shape; less
             // the deepest 8, that leaves 33.
             Bytes inner = deckBytes(flattened(1));
             for (int level = 0; level < 39; ++level) inner = deckBytes(flattened(1, {inner}));
             return deck(flattened(1, {inner}));
         },
         0, "Successfully fixed 33 flattened embedded objects."},
        {"a record length of nearly 4 GiB",
         [] {
             DocumentStreamBuilder b;
             // In 32 bits this length plus an offset of 16 or more wraps round to a small number,
             // so an end computed that way would seem to fit.
             b.object(1, documentWithObjects(3, 0)).object(2, slide({flattenedOleShape(1025)}).withLength(0xFFFFFFF0));
             return fromStream(b);
         },
         2, "I/O exception [Record length overrun]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string input = scratch.file("hostile.ppt");
        c.build().write(input);
        const Bytes original = readFileBytes(input);
        const Outcome outcome = runFix(input, scratch.file("out.ppt"));
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(readFileBytes(input), original);
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow and quarantine would count here; the fuzz run
    // keeps the same budget with its own limit.
    struct rusage usage {};
    // The peak never falls during the process, so it also includes building the decks, among them
    // the 64 MiB of zeros.
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak resident memory in KiB";
#endif
}

}  // namespace
}  // namespace trimora::test
