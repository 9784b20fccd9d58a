#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/RepairedShape.h"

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
// the shapes the rule selects, Current User equal but for the offset of the
// edit, embedded presentations the repair rewrote compared after inflating
// (recursively), the streams a repair drops absent, and everything else byte
// for byte. The repaired file must be unambiguous (see Strictness and the
// document stream a repair writes: objects back to back, one directory, one
// user edit); the compound-file layout the writer chose stays free. Reads
// both files with readers of its own, none of the repair's. A set
// stop flag ends it promptly (Unreadable, "the comparison was stopped").
//
// Bounded like the repair: the embedded storages of each file may inflate
// to `maxInflate` in all (unset: defaultInflationLimit of the original's
// size; UNLIMITED_INFLATION: no bound), claimed level by level by their
// declared sizes before any of the level is inflated. Past it: Unreadable.
ProofResult proveRepair(const std::string& original, const std::string& repaired,
                        const std::atomic<bool>* stop = nullptr, std::optional<uint64_t> maxInflate = std::nullopt);

constexpr uint64_t UNLIMITED_INFLATION = UINT64_MAX;
// 64 times the file's size plus 1 GiB: the repair's own default.
uint64_t defaultInflationLimit(uint64_t fileSize);

// Root streams a repair leaves out of the file it writes.
const std::vector<std::string>& droppedRootStreams();

}  // namespace trimora::proof
