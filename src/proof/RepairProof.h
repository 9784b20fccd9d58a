#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "repair/RepairedShape.h"

namespace trimora::proof {

// What comparing a deck with its repaired copy came to.
struct ProofResult {
    enum class Verdict {
        Proven,      // the copy is exactly the repair of the deck
        Different,   // message names the first difference found
        Unreadable,  // message says which file could not be read, and why
    };
    Verdict verdict = Verdict::Unreadable;
    std::string message;
    // The shapes whose OLE flag was cleared (when proven), in the order found.
    std::vector<RepairedShape> shapes;

    // 0 proven, 1 a difference, 2 an input that cannot be read.
    int exitCode() const { return verdict == Verdict::Proven ? 0 : verdict == Verdict::Different ? 1 : 2; }
    // "Only the OLE flags of 3 shapes differ."
    std::string summary() const;
};

// Proves, level by level, that `repaired` is exactly the repair of
// `original` under the flattened-object rule: equal but for the OLE flags of
// the shapes the rule selects, with the persist directory, the user edit and
// Current User compared by meaning, embedded presentations compared after
// inflating (recursively), container details free, and the streams a repair
// drops absent. Reads both files with its own compound-file reader. A set
// stop flag ends it promptly (Unreadable, "the comparison was stopped").
ProofResult proveRepair(const std::string& original, const std::string& repaired,
                        const std::atomic<bool>* stop = nullptr);

// Root streams a repair leaves out of the file it writes.
const std::vector<std::string>& droppedRootStreams();

}  // namespace trimora::proof
