#pragma once

#include <cstdint>
#include <string>

namespace trimora::bench {

// Writes a deck of roughly `mebibytes` MiB: flattened shapes at the top, four
// large embedded presentations each embedding another one (two levels deep),
// and incompressible picture streams at every level.
// Returns the number of flattened shapes it holds.
int generateLargeDeck(const std::string& path, uint32_t mebibytes);

}  // namespace trimora::bench
