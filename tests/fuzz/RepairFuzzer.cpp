// libFuzzer harness for the whole repair. Whatever the input, the repair must
// end in one of its three outcomes with a message, write a complete output
// when it reports success, leave no temporary file and no open descriptor,
// a file it repaired must have nothing left to repair, and every output it
// writes must be proven, by a reader of its own, to be exactly the repair of
// the input (a lost name, stream or byte is caught). Any broken promise
// aborts, so libFuzzer keeps the input. Run by scripts/fuzz.sh.

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzWorkspace.h"
#include "proof/RepairProof.h"
#include "repair/FixFile.h"

namespace {

using trimora::fuzz::Footprint;
using trimora::fuzz::violation;
using trimora::fuzz::Workspace;

struct Result {
    int outcome;
    int32_t fixed;
    std::string message;
};

Result repair(const Workspace& workspace) {
    trimora::FixFile fixer;
    Result result{};
    result.outcome = fixer.fix(workspace.inputPath(), workspace.outputPath(), result.message);
    result.fixed = fixer.getCount();
    return result;
}

void expectSound(const Result& result, const Workspace& workspace, const char* pass) {
    const std::string where = std::string(pass) + " (outcome " + std::to_string(result.outcome) + ", message \"" +
                              result.message + "\")";
    if (result.outcome != trimora::FIX_REPAIRED && result.outcome != trimora::FIX_NOTHING_TO_DO &&
        result.outcome != trimora::FIX_FAILED) {
        violation("unknown outcome in " + where);
    }
    if (result.message.empty()) {
        violation("no message in " + where);
    }
    // After a failure the count means nothing (the file is left as it was).
    if ((result.outcome == trimora::FIX_REPAIRED && result.fixed <= 0) ||
        (result.outcome == trimora::FIX_NOTHING_TO_DO && result.fixed != 0)) {
        violation(std::to_string(result.fixed) + " objects counted in " + where);
    }
    if (result.outcome != trimora::FIX_FAILED && !workspace.hasOutput()) {
        violation("no output file after " + where);
    }
}

// The proof reads the input more strictly than the repair may: an input it
// cannot read proves nothing either way. Anything else must be proven.
void expectProven(const Result& result, const Workspace& workspace) {
    const trimora::proof::ProofResult proof = trimora::proof::proveRepair(workspace.inputPath(), workspace.outputPath());
    const bool inputUnreadable = proof.verdict == trimora::proof::ProofResult::Verdict::Unreadable &&
                                 proof.message.rfind(workspace.inputPath(), 0) == 0;
    if (inputUnreadable) {
        return;
    }
    if (proof.verdict != trimora::proof::ProofResult::Verdict::Proven) {
        violation("the output is not the repair of the input: " + proof.message);
    }
    if (proof.shapes.size() != static_cast<size_t>(result.outcome == trimora::FIX_REPAIRED ? result.fixed : 0)) {
        violation("the comparison finds " + std::to_string(proof.shapes.size()) + " cleared flags, the repair " +
                  std::to_string(result.fixed));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Workspace& workspace = Workspace::forProcess();
    workspace.prepare(data, size);
    const Footprint before(workspace);

    const Result first = repair(workspace);
    expectSound(first, workspace, "the repair");
    if (first.outcome != trimora::FIX_FAILED) {
        expectProven(first, workspace);
    }
    if (first.outcome == trimora::FIX_REPAIRED) {
        // The repaired file becomes the input of a second repair.
        if (std::rename(workspace.outputPath().c_str(), workspace.inputPath().c_str()) != 0) {
            violation("cannot move the output over the input");
        }
        const Result second = repair(workspace);
        expectSound(second, workspace, "repairing the repaired file");
        if (second.outcome != trimora::FIX_NOTHING_TO_DO) {
            violation("the repaired file is not clean: outcome " + std::to_string(second.outcome) + ", \"" +
                      second.message + "\"");
        }
    }

    workspace.removeOutput();
    before.expectSame(Footprint(workspace));
    return 0;
}
