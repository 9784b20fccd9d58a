/*
 * Pins down what one call of the repair returns and leaves on disk. A table of cases writes one
 * input each and names the expected code and message, and a single test puts them all through the
 * same checks. Further tests cover a locked input, repeated calls on one FixFile, the pairing of
 * shape records with property tables, and an output folder that does not exist. Code 0 means
 * shapes were repaired, 1 that none needed it and 2 that the call failed, and after 0 or 1 the
 * output must open again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "ppt/PowerPointPresentation.h"
#include "repair/EmbeddedPPT.h"
#include "repair/RepairSupport.h"

namespace trimora::test {
namespace {

const std::string NOT_PPT =
    "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files.";
const std::string ENCRYPTED = "This tool cannot repair encrypted or password-protected files.";

// The builder gets its path when the test runs, so each case writes into its own directory. The
// message is compared as a whole, so a change of wording in the repair must be made here too.
struct OutcomeCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    int code;
    std::string message;
};

// The braced deck arguments fill DeckContents by position, and the first value is the number of
// flattened shapes. Reordering the fields of that struct would change these cases.
std::vector<OutcomeCase> outcomeCases() {
    return {
        {"clean deck", [](const std::string& p) { deck({0, 1, 2, {}, {}, false, TOKEN_PLAIN, 0, {}}).write(p); }, 1,
         "No problems found."},
        {"three here and two embedded",
         [](const std::string& p) {
             // The total takes in both levels: 3 in the outer deck and 2 in the inner one.
             DeckContents inner;
             inner.flattened = 2;
             DeckContents outer;
             outer.flattened = 3;
             outer.embedded = {deckBytes(inner)};
             deck(outer).write(p);
         },
         0, "Successfully fixed 5 flattened embedded objects."},
        {"one", [](const std::string& p) { deck({1, 0, 0, {}, {}, false, TOKEN_PLAIN, 0, {}}).write(p); }, 0,
         "Successfully fixed 1 flattened embedded objects."},
        {"text file", [](const std::string& p) { writeFileBytes(p, Bytes{'h', 'e', 'l', 'l', 'o', '\n'}); }, 2, NOT_PPT},
        {"empty file", [](const std::string& p) { writeFileBytes(p, {}); }, 2, NOT_PPT},
        {"foreign header token",
         [](const std::string& p) {
             // The deck has a shape to repair, but a token that is neither plain nor encrypted
             // makes the repair refuse it as not being a PPT file.
             DeckContents contents;
             contents.flattened = 1;
             contents.headerToken = 0x12345678;
             deck(contents).write(p);
         },
         2, NOT_PPT},
        {"word document",
         [](const std::string& p) {
             // Unlike the text file, this is a real compound file, so the run gets as far as
             // opening the Current User stream and the message names that stream.
             PptFile file;
             file.withCurrentUser = false;
             file.streams = {{"WordDocument", Bytes(600, 1)}, {"1Table", Bytes(100, 2)}};
             file.write(p);
         },
         2, "I/O exception [Error opening stream [Current User]]"},
        {"encrypted",
         [](const std::string& p) {
             DeckContents contents;
             contents.headerToken = TOKEN_ENCRYPTED;
             deck(contents).write(p);
         },
         2, ENCRYPTED},
        {"empty persist directory",
         [](const std::string& p) {
             // An edit is committed with no objects, so the persist directory has no entry for the
             // document. This ends in the general message.
             PptFile file;
             DocumentStreamBuilder builder;
             builder.commitEdit();
             file.document = builder.bytes();
             file.offsetToCurrentEdit = builder.currentEditOffset();
             file.write(p);
         },
         2, "An unexpected error occurred."},
        {"old version",
         [](const std::string& p) {
             // The presence of a stream with this name is enough for the refusal, although the
             // rest is an ordinary deck.
             PptFile file = deck({});
             file.streams.emplace_back("PP40", Bytes(10, 0));
             file.write(p);
         },
         2, "Old version of PowerPoint [Old version of PowerPoint]"},
        {"picture table overruns",
         [](const std::string& p) {
             // A property entry takes 6 bytes, 2 for the id and 4 for the value. The 10-byte body
             // holds one whole entry and then 4 bytes, too few for a second.
             Bytes body;
             appendLE16(body, 0x0104);
             appendLE32(body, 1);
             body.insert(body.end(), {1, 2, 3, 4});
             DocumentStreamBuilder builder;
             builder.object(1, Rec::box(0x03E8, {Rec::atom(0x03E9, Bytes(40, 0), 1)}))
                 .object(2, slide({Rec::box(0xF004, {fsp(1, 0xA10), Rec::atom(0xF00B, body, 3)})}));
             PptFile file;
             file.document = builder.bytes();
             file.offsetToCurrentEdit = builder.currentEditOffset();
             file.write(p);
         },
         2, "Property record size exception [Container length overrun]"},
        {"edit offset 0",
         [](const std::string& p) {
             // The same deck is repaired in the case "one", so the offset alone causes the
             // failure.
             PptFile file = deck({1, 0, 0, {}, {}, false, TOKEN_PLAIN, 0, {}});
             file.offsetToCurrentEdit = 0;
             file.write(p);
         },
         2, "I/O exception [Error reading User Edit Atom]"},
    };
}

TEST(FixFile, OutcomesAndMessages) {
    for (const OutcomeCase& c : outcomeCases()) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string input = scratch.file("deck.ppt");
        std::string output = scratch.file("out.ppt");
        c.make(input);
        Bytes original = readFileBytes(input);
        Outcome outcome = runFix(input, output);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(readFileBytes(input), original) << "the input must never change";
        EXPECT_TRUE(scratch.temporaryFiles().empty());
        // A failed run promises no output, so there is nothing to open again after code 2.
        if (outcome.code != 2) {
            PowerPointPresentation reopened(output, scratch.file("again.ppt"));
            EXPECT_TRUE(reopened.isPowerPoint());
            EXPECT_FALSE(reopened.isEncrypted());
            auto accepted = olefileAccepts(output);
            if (accepted) {
                EXPECT_TRUE(*accepted);
            }
        }
    }
}

TEST(FixFile, LockedInputIsASharingViolation) {
    ScratchDir scratch;
    std::string input = scratch.file("deck.ppt");
    deck({1, 0, 0, {}, {}, false, TOKEN_PLAIN, 0, {}}).write(input);
    // A write lock needs a descriptor that is open for writing.
    int fd = open(input.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The braces zero the other fields: start 0 with length 0 covers the whole file, and this kind
    // of lock requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The lock belongs to the open file description and not to the process. An ordinary F_SETLK
    // lock would not conflict with one the repair takes, because both run in the same process.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    Outcome outcome = runFix(input, scratch.file("out.ppt"));
    close(fd);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.message, "OLE storage sharing violation");
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

// One FixFile is used twice on the same input. If the count carried over, the second message would
// report 4.
TEST(FixFile, EachCallCountsFromZero) {
    ScratchDir scratch;
    std::string input = scratch.file("deck.ppt");
    deck({2, 0, 0, {}, {}, false, TOKEN_PLAIN, 0, {}}).write(input);
    FixFile fixer;
    std::string message;
    EXPECT_EQ(fixer.fix(input, scratch.file("a.ppt"), message), 0);
    EXPECT_EQ(message, "Successfully fixed 2 flattened embedded objects.");
    EXPECT_EQ(fixer.fix(input, scratch.file("b.ppt"), message), 0);
    EXPECT_EQ(message, "Successfully fixed 2 flattened embedded objects.");
    EXPECT_EQ(fixer.getCount(), 2);
}

TEST(FixFile, ShapeRecordPairing) {
    // Two shape records before one table: the later one is paired. A table
    // with no shape record since the previous table is never repaired.
    ScratchDir scratch;
    DocumentStreamBuilder builder;
    builder.object(1, Rec::box(0x03E8, {Rec::atom(0x03E9, Bytes(40, 0), 1)}))
        .object(2, slide({Rec::box(0xF004, {fsp(1, 0xA10), fsp(2, 0xA10), fopt({{0x0104, 1}}), fopt({{0x0104, 1}})})}));
    PptFile file;
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    std::string input = scratch.file("deck.ppt");
    file.write(input);
    // The two property tables are alike, so only the pairing explains a count of 1: the first
    // table goes with shape 2, and the second finds no shape record left. Shape 1 keeps 0xA10.
    Outcome outcome = runFix(input, scratch.file("out.ppt"));
    EXPECT_EQ(outcome.message, "Successfully fixed 1 flattened embedded objects.");
    EXPECT_EQ(readBack(scratch.file("out.ppt")).allShapeFlags(), (std::vector<uint32_t>{0xA10, 0xA00}));
}

TEST(FixFile, FailureAfterNestedRepairsLeavesNoTemporaryFile) {
    ScratchDir scratch;
    DeckContents inner;
    inner.flattened = 1;
    DeckContents outer;
    outer.flattened = 1;
    outer.embedded = {deckBytes(inner), deckBytes(inner)};
    std::string input = scratch.file("deck.ppt");
    deck(outer).write(input);
    // The folder is never created, so the output cannot be created either. The message is checked
    // only up to the bracket.
    Outcome outcome = runFix(input, scratch.file("missing-folder/out.ppt"));
    EXPECT_EQ(outcome.code, 2);
    EXPECT_NE(outcome.message.find("creating storage ["), std::string::npos) << outcome.message;
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

}  // namespace
}  // namespace trimora::test
