/*
 * Checks that a repair run with verification compares its output with the input before anything of
 * the user's is touched. The decks are built in memory, written to a scratch folder and repaired
 * by the standard tools, with a fault injected either into the finished output through alterOutput
 * or into the request through alterRequest. A refused output must leave the deck byte for byte as
 * it was, with no backup, no saved file and no temporary files. The faults are tried both in place
 * and with saveAs, since the two share the proof but end differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "command/RecordingView.h"
#include "command/RepairCommand.h"
#include "ppt/ShapeProperties.h"
#include "support/PptBuilder.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using test::Bytes;

// A deck with one flattened shape, repaired with --verify by the real driver.
class VerifyTest : public ::testing::Test {
protected:
    // Keeps the built bytes in a member as well as on disk, so that a test can compare the deck
    // after a run with what was written here.
    void SetUp() override {
        test::DeckContents contents;
        contents.flattened = 1;
        contents.plain = 1;
        original = test::deckBytes(contents);
        test::writeFileBytes(deck, original);
    }

    // The seam that stands for a faulty writer: one byte of the output
    // flipped, in the plain shape's id (1026, flags 0xA00).
    static void flipAByte(const std::string& path) {
        Bytes bytes = test::readFileBytes(path);
        // The id and the flags are two little-endian 32-bit numbers: 1026 is 0x0402 and is stored
        // as 02 04 00 00, and 0xA00 is stored as 00 0A 00 00. All eight bytes are searched for,
        // because the id alone could match elsewhere in the file.
        const Bytes shape{0x02, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00};
        const auto at = std::search(bytes.begin(), bytes.end(), shape.begin(), shape.end());
        // Guards the write below, which would go through the end iterator if the pattern were
        // absent. The first byte then turns from 0x02 to 0x58, so the id reads 0x0458, or 1112, in
        // place of 1026.
        ASSERT_NE(at, bytes.end());
        *at ^= 0x5A;
        test::writeFileBytes(path, bytes);
    }

    // Looks for a whole status line, so the argument must match the recorded text exactly; a part
    // of a line is not found.
    bool contains(const std::string& line) const {
        return std::find(view.statusLines.begin(), view.statusLines.end(), line) != view.statusLines.end();
    }

    // Declared ahead of the deck path, whose initialiser calls scratch.file().
    test::ScratchDir scratch;
    std::string deck = scratch.file("Q3.ppt");
    Bytes original;
    test::RecordingView view;
};

TEST_F(VerifyTest, AVerifiedRepairEndsWithTheProofLine) {
    RepairCommand command(view);
    command.setVerify(true);
    const RepairResult result = command.run(deck);
    EXPECT_EQ(result.outcome(), 0) << result.message;
    EXPECT_EQ(result.verified, std::optional<bool>(true));
    // The proof line has to be the last status shown. Its count is the single flattened shape of
    // the deck; the plain shape is not counted, and the wording stays plural for 1.
    EXPECT_EQ(view.statusLines.back(), "Only the OLE flags of 1 shapes differ.");
    EXPECT_TRUE(std::filesystem::exists(scratch.file("Q3 (Backup).ppt")));
}

TEST_F(VerifyTest, AFaultyWriterLeavesTheDeckAndNoBackup) {
    for (const bool saveAs : {false, true}) {
        RepairTools tools = RepairTools::standard();
        tools.alterOutput = flipAByte;
        // Starts each pass with an empty record, so that the check on the backup line below
        // concerns this run alone.
        view = test::RecordingView();
        RepairCommand command(view, tools);
        command.setVerify(true);
        const std::string output = scratch.file("out.ppt");
        const RepairResult result = saveAs ? command.saveAs(deck, output) : command.run(deck);
        EXPECT_EQ(result.outcome(), 2) << saveAs;
        EXPECT_EQ(result.kind, RepairResult::Kind::VerifyFailed);
        EXPECT_EQ(result.verified, std::optional<bool>(false));
        // Finding the text at position 0 makes this a prefix test. The reason inside the brackets
        // is left open, so the wording of the comparison's findings may change without breaking
        // the test.
        EXPECT_EQ(result.message.rfind("The repaired file failed its check (", 0), 0u) << result.message;
        EXPECT_NE(result.message.find("Your file has not been modified."), std::string::npos);
        EXPECT_EQ(test::readFileBytes(deck), original);
        EXPECT_FALSE(std::filesystem::exists(scratch.file("Q3 (Backup).ppt")));
        EXPECT_FALSE(std::filesystem::exists(output));
        // The backup is not even announced, which places the proof before the backup step. Were
        // the order turned round, an in-place run would show this line before the refusal.
        EXPECT_FALSE(contains("Backing up your file as:"));
        EXPECT_TRUE(scratch.temporaryFiles().empty());
    }
}

// The same flipped byte goes through here with outcome 0, which shows that the comparison is tied
// to setVerify. The result's verified field stays empty, which is distinct from false: empty means
// not compared, false means compared and refused.
TEST_F(VerifyTest, WithoutVerifyNothingIsCompared) {
    RepairTools tools = RepairTools::standard();
    tools.alterOutput = flipAByte;
    RepairCommand command(view, tools);
    const RepairResult result = command.saveAs(deck, scratch.file("out.ppt"));
    EXPECT_EQ(result.outcome(), 0);
    EXPECT_FALSE(result.verified.has_value());
}


// Faulty rules run by the real driver through its seam. Each one's output is
// refused, whether it would replace the deck or be saved beside it: the deck
// stays as it was, and no output and no backup are left.
TEST(VerifyRuleTest, AWrongRuleCannotVerify) {
    test::ScratchDir scratch;
    test::DeckContents nested;
    nested.flattened = 1;
    test::DeckContents contents;
    contents.flattened = 1;
    contents.withPicture = 1;
    contents.plain = 1;
    // The embedded deck needs a flattened shape of its own; otherwise skipping embedded
    // presentations would leave nothing unrepaired, and the last fault would go unnoticed.
    contents.embedded = {test::deckBytes(nested)};
    const Bytes original = test::deckBytes(contents);
    const std::string deck = scratch.file("Q3.ppt");
    struct Row {
        const char* name;
        std::function<void(FixRequest&)> fault;
        // In place, a rule that clears nothing finds "No problems found" and
        // writes nothing: there is no output to refuse, and the deck stays.
        bool writesInPlace;
    };
    const std::vector<Row> rows{
        {"every OLE flag cleared",
         [](FixRequest& request) { request.rule = [](const ShapeProperties& table) { return table.isOleShape(); }; },
         true},
        {"no OLE flag cleared",
         [](FixRequest& request) { request.rule = [](const ShapeProperties&) { return false; }; }, false},
        {"embedded presentations skipped", [](FixRequest& request) { request.repairEmbedded = false; }, true},
    };
    for (const Row& row : rows) {
        for (const bool saveAs : {false, true}) {
            // Restores the input for each of the six runs, so that a deck damaged by one row
            // cannot affect the next.
            test::writeFileBytes(deck, original);
            RepairTools tools = RepairTools::standard();
            tools.alterRequest = row.fault;
            test::RecordingView view;
            RepairCommand command(view, tools);
            command.setVerify(true);
            const std::string output = scratch.file("out.ppt");
            const RepairResult result = saveAs ? command.saveAs(deck, output) : command.run(deck);
            const std::string name = std::string(row.name) + (saveAs ? ", -o" : ", in place");
            // Only the row that clears no flag, run in place, takes the other branch and ends with
            // outcome 1. The same row with saveAs does write an output, so it is refused like the
            // rest with outcome 2.
            if (saveAs || row.writesInPlace) {
                EXPECT_EQ(result.kind, RepairResult::Kind::VerifyFailed) << name << ": " << result.message;
                EXPECT_EQ(result.outcome(), 2) << name;
            } else {
                EXPECT_EQ(result.outcome(), 1) << name << ": " << result.message;
            }
            EXPECT_EQ(test::readFileBytes(deck), original) << name;
            EXPECT_FALSE(std::filesystem::exists(output)) << name;
            EXPECT_FALSE(std::filesystem::exists(scratch.file("Q3 (Backup).ppt"))) << name;
            EXPECT_TRUE(scratch.temporaryFiles().empty()) << name;
        }
    }
}

// A run's --max-inflate bounds its proof as it bounds its repair.
TEST(VerifyRuleTest, TheProofIsGivenTheRunsInflationLimit) {
    test::ScratchDir scratch;
    test::DeckContents nested;
    nested.flattened = 1;
    test::DeckContents contents;
    contents.flattened = 1;
    contents.embedded = {test::deckBytes(nested)};
    const std::string deck = scratch.file("Q3.ppt");
    test::writeFileBytes(deck, test::deckBytes(contents));
    RepairTools tools = RepairTools::standard();
    // Starts empty, so the final comparison also fails if the proof was not called at all.
    std::optional<uint64_t> given;
    // The standard proof is copied before the member is overwritten. Calling tools.verify from
    // inside the new lambda would call the wrapper itself without end.
    auto verify = tools.verify;
    tools.verify = [&](const std::string& input, const std::string& output, const std::atomic<bool>* stop,
                       std::optional<uint64_t> limit) {
        given = limit;
        return verify(input, output, stop, limit);
    };
    test::RecordingView view;
    RepairCommand command(view, tools);
    command.setVerify(true);
    // The 1 is given 64 bits because shifting a 32-bit int by 40 is undefined. The value,
    // 1099511627776, is far above what this small deck needs, so the limit is passed along without
    // cutting the run short.
    command.setMaxInflate(uint64_t{1} << 40);
    const RepairResult result = command.saveAs(deck, scratch.file("out.ppt"));
    EXPECT_EQ(result.outcome(), 0) << result.message;
    EXPECT_EQ(given, std::optional<uint64_t>(uint64_t{1} << 40));
}

}  // namespace
}  // namespace trimora
