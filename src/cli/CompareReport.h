#pragma once

#include <ostream>
#include <string>

#include "proof/RepairProof.h"

namespace trimora::cli {

// What --compare prints for a proof: with json one JSON line on out;
// otherwise the cleared shapes and the last line when proven, the first
// difference on out, and trouble on err (prefixed with the program's name).
// Returns the exit status: 0 proven, 1 a difference, 2 an unreadable input.
int reportComparison(const std::string& original, const std::string& repaired, const proof::ProofResult& proof,
                     bool json, const std::string& program, std::ostream& out, std::ostream& err);

}  // namespace trimora::cli
