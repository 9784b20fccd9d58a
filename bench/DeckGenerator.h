#pragma once

#include <cstdint>
#include <string>

namespace trimora::bench {

// Where a generated deck has flattened shapes.
enum class DeckKind {
    EveryLevel,  // the top and all six embedded presentations
    TopOnly,     // the top only; the embedded presentations are clean
    Clean,       // nowhere: nothing to repair
};

const char* deckKindName(DeckKind kind);

struct GeneratedDeck {
    int flattened = 0;      // flattened shapes at all levels
    int presentations = 0;  // embedded presentations at all depths
};

// Writes a deck of roughly `mebibytes` MiB: three embedded presentations,
// each embedding one more (two levels deep), and an incompressible picture
// stream at every level (20-40 MiB each for a 200 MiB deck). The three kinds
// differ only in their flattened shapes.
GeneratedDeck generateDeck(const std::string& path, DeckKind kind, uint32_t mebibytes);

}  // namespace trimora::bench
