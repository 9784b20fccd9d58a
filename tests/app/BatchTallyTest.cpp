// The words of the box that ends a batch, from the outcomes of its files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/BatchTally.h"

namespace trimora {
namespace {

using Kind = RepairResult::Kind;

// What one file contributes to the tally. The defaults let a row give only path and kind when
// nothing was fixed and no stop was asked for.
struct Outcome {
    std::string path;
    Kind kind;
    int fixed = 0;
    bool stopRequested = false;
};

// Rows fill these members by position, so adding or reordering one means changing every row to
// match.
struct Case {
    const char* name;
    // Passed to the tally's constructor, and may exceed the number of outcomes: with 4 files, one
    // repaired and one stopped midway, the expected message says 3 of 4 were left.
    size_t total;
    std::vector<Outcome> outcomes;
    size_t skipped;
    std::vector<std::string> unsearchable;
    // Leads to markStopped() once all outcomes are in, whereas an outcome's stopRequested travels
    // with that file's own add().
    bool stoppedBetweenFiles;
    std::string expected;
    bool failed;
};

// Sets only the kind and the count; everything else in the result stays at its default.
RepairResult resultOf(const Outcome& outcome)
{
    RepairResult result;
    result.kind = outcome.kind;
    result.fixedCount = outcome.fixed;
    return result;
}

// Numbering starts at 1, so failures(6) ends with bad6.ppt. The directories in the path check that
// the message shows bare file names.
std::vector<Outcome> failures(size_t count)
{
    std::vector<Outcome> outcomes;
    for (size_t i = 1; i <= count; ++i) {
        outcomes.push_back({"/decks/sub/bad" + std::to_string(i) + ".ppt", Kind::Failed});
    }
    return outcomes;
}

TEST(BatchTallyTest, SumsUpCountsNamesAndStops)
{
    // Four failures are all named, while six are cut to three names and "3 more". Skipped files
    // and stops leave the failed flag false; an unsearchable folder sets it even when no file
    // failed.
    const std::vector<Case> cases = {
        {"all repaired", 2, {{"/a/x.ppt", Kind::Repaired, 3}, {"/a/y.ppt", Kind::Repaired, 1}}, 0, {}, false,
         "Repaired 2 files (4 flattened embedded objects fixed).", false},
        {"singular", 2, {{"/a/x.ppt", Kind::Repaired, 1}, {"/a/y.ppt", Kind::NothingToFix}}, 1, {}, false,
         "Repaired 1 file (1 flattened embedded object fixed).\n1 file had nothing to repair.\n"
         "1 file was skipped: named like a presentation but not one.",
         false},
        {"every kind of failure counts", 5,
         {{"/a/1.ppt", Kind::NotAccessible}, {"/a/2.ppt", Kind::NoBackupName}, {"/a/3.ppt", Kind::BackupFailed},
          {"/a/4.ppt", Kind::ReplaceFailed}, {"/a/5.ppt", Kind::NothingToFix}},
         0, {}, false, "1 file had nothing to repair.\n4 files could not be repaired: 1.ppt, 2.ppt, 3.ppt and 4.ppt.",
         true},
        {"a few names, then how many more", 6, failures(6), 0, {}, false,
         "6 files could not be repaired: bad1.ppt, bad2.ppt, bad3.ppt and 3 more.", true},
        {"nothing found", 0, {}, 2, {}, false,
         "No PowerPoint 97-2003 files (.ppt, .pps, .pot) found.\n"
         "2 files were skipped: named like a presentation but not one.",
         false},
        {"a folder that could not be searched", 1, {{"/a/x.ppt", Kind::NothingToFix}}, 0, {"/locked"}, false,
         "1 file had nothing to repair.\n1 folder could not be searched: /locked.", true},
        // The file stopped mid-repair is no failure; it and the rest are left.
        {"stopped during a file", 4,
         {{"/a/x.ppt", Kind::Repaired, 2}, {"/a/y.ppt", Kind::Failed, 0, true}}, 0, {}, false,
         "Repaired 1 file (2 flattened embedded objects fixed).\nStopped: 3 of 4 files were left as they were.",
         false},
        {"stopped, but the file was done", 3,
         {{"/a/x.ppt", Kind::Repaired, 2}, {"/a/y.ppt", Kind::Repaired, 1, true}}, 0, {}, true,
         "Repaired 2 files (3 flattened embedded objects fixed).\nStopped: 1 of 3 files were left as they were.",
         false},
    };
    for (const Case& c : cases) {
        // All rows share the same two expectations, so the row's name is what identifies a failing
        // one.
        SCOPED_TRACE(c.name);
        // A fresh tally for each row keeps counts from carrying over.
        BatchTally tally(c.total);
        for (const Outcome& outcome : c.outcomes) {
            tally.add(outcome.path, resultOf(outcome), outcome.stopRequested);
        }
        tally.addSkipped(c.skipped);
        for (const std::string& folder : c.unsearchable) {
            tally.addUnsearchable(folder);
        }
        if (c.stoppedBetweenFiles) {
            tally.markStopped();
        }
        EXPECT_EQ(tally.message(), c.expected);
        EXPECT_EQ(tally.anyFailed(), c.failed);
    }
}

}  // namespace
}  // namespace trimora
