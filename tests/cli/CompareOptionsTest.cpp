/*
 * Checks how comparison options are parsed and how comparison and verification results are
 * reported. One table sends argument lists through parseOptions and compares both the acceptance
 * and the exact error text. A second table hands ready-made proof results to reportComparison and
 * checks the returned status, standard output and standard error. The last test changes the
 * verified state of one repair result and looks at the line jsonLine makes of it. The tests create
 * no decks, so names such as a.ppt are plain text here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/CliOptions.h"
#include "cli/CompareReport.h"
#include "cli/RunReport.h"

namespace trimora::cli {
namespace {

// Takes the list by value because the program name is put in front of it. That has to happen
// before the pointers are gathered: an insertion moves the strings, and pointers taken earlier
// would no longer match the arguments.
bool parse(std::vector<std::string> arguments, CliOptions& options, std::string& error) {
    arguments.insert(arguments.begin(), "trimora-repair-cli");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    return parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(CompareOptionsTest, CompareTakesTwoFilesAndNoRepairOption) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {{"--compare", "a.ppt", "b.ppt"}, ""},
        {{"--compare", "--json", "-v", "a.ppt", "b.ppt"}, ""},
        {{"--compare", "--max-inflate", "4G", "a.ppt", "b.ppt"}, ""},
        {{"--compare", "a.ppt"}, "--compare takes exactly two files: ORIGINAL REPAIRED"},
        {{"--compare", "a.ppt", "b.ppt", "c.ppt"}, "--compare takes exactly two files: ORIGINAL REPAIRED"},
        {{"--compare", "-r", "a.ppt", "b.ppt"}, "--compare and -r cannot be used together"},
        {{"--compare", "-j", "2", "a.ppt", "b.ppt"}, "--compare and -j cannot be used together"},
        {{"--compare", "-o", "c.ppt", "a.ppt", "b.ppt"}, "--compare and -o cannot be used together"},
        {{"--compare", "--files-from", "list", "a.ppt", "b.ppt"}, "--compare and --files-from cannot be used together"},
        {{"--compare", "--check", "a.ppt", "b.ppt"}, "--compare and --check cannot be used together"},
        {{"--compare", "--verify", "a.ppt", "b.ppt"}, "--compare and --verify cannot be used together"},
        {{"--verify", "--check", "a.ppt"}, "--verify and --check cannot be used together"},
        {{"--verify", "-j", "2", "a.ppt", "b.ppt"}, ""},
        {{"--verify", "-o", "c.ppt", "a.ppt"}, ""},
    };
    for (const Case& c : cases) {
        CliOptions options;
        std::string error;
        const bool accepted = parse(c.arguments, options, error);
        // The second argument labels a failure, since the first is the mode option in every row. A
        // new row therefore needs at least two arguments.
        EXPECT_EQ(accepted, std::string(c.error).empty()) << c.arguments[1] << " " << error;
        // Also holds for accepted rows, where the error text must stay empty.
        EXPECT_EQ(error, c.error) << c.arguments[1];
    }
}

TEST(CompareOptionsTest, EachVerdictPrintsItsLinesAndStatus) {
    proof::ProofResult proven;
    proven.verdict = proof::ProofResult::Verdict::Proven;
    // Listed with the embedded shape first, while the expected text and JSON start with the
    // top-level shape 3074, so the report has to sort them itself.
    proven.shapes = {{{1}, "master", 7}, {{}, "2", 3074}};
    proof::ProofResult different;
    different.verdict = proof::ProofResult::Verdict::Different;
    different.message = "presentation: persist object 4 is missing from the repaired file";
    // The verdict keeps its default here, which must lead to status 2 and a line on standard error
    // only.
    proof::ProofResult unreadable;
    unreadable.message = "a.ppt: not a compound file";
    struct Case {
        // A reference, so the proofs above have to outlive the table.
        const proof::ProofResult& proof;
        bool json;
        int status;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases{
        {proven, false, 0,
         "  shape 3074 on slide 2\n  shape 7 on master in embedded presentation 1\n"
         "Only the OLE flags of 2 shapes differ.\n",
         ""},
        {proven, true, 0,
         R"({"message":"Only the OLE flags of 2 shapes differ.","original":"a.ppt","outcome":0,"repaired":"b.ppt",)"
         R"("shapes":[{"embedding":[],"id":3074,"slide":"2"},{"embedding":[1],"id":7,"slide":"master"}]})"
         "\n",
         ""},
        {different, false, 1,
         "a.ppt and b.ppt differ: presentation: persist object 4 is missing from the repaired file\n", ""},
        {different, true, 1,
         R"({"message":"presentation: persist object 4 is missing from the repaired file","original":"a.ppt",)"
         R"("outcome":1,"repaired":"b.ppt","shapes":[]})"
         "\n",
         ""},
        {unreadable, false, 2, "", "tool: a.ppt: not a compound file\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(reportComparison("a.ppt", "b.ppt", c.proof, c.json, "tool", out, err), c.status);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
}

TEST(CompareOptionsTest, VerifiedAppearsInJsonOnlyWhereAnOutputWasChecked) {
    RepairResult result;
    result.kind = RepairResult::Kind::Saved;
    result.driverOutcome = 1;
    // Nothing has set verified yet, so the key must be absent rather than false.
    EXPECT_EQ(jsonLine(result).find("verified"), std::string::npos);
    result.verified = true;
    EXPECT_NE(jsonLine(result).find(R"("verified":true)"), std::string::npos);
    result.kind = RepairResult::Kind::VerifyFailed;
    result.verified = false;
    EXPECT_NE(jsonLine(result).find(R"("verified":false)"), std::string::npos);
    // The driver outcome is still 1 from above; the failed verification alone has to turn the
    // reported outcome into 2.
    EXPECT_NE(jsonLine(result).find(R"("outcome":2)"), std::string::npos);
}

}  // namespace
}  // namespace trimora::cli
