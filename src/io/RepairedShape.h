#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trimora {

// Where a repaired shape sits, for reports. Here, below both the repair and
// the proof, so that each names shapes alike without including the other.
struct RepairedShape {
    // Positions (from 1, in document order) of the embedded presentations
    // that lead from the user's file to the shape's presentation; empty for
    // the user's file itself.
    std::vector<int> embedding;
    // "1", "2", ... for a slide, or "master", "notes", "handout"; empty when
    // the drawing belongs to none of the document's lists.
    std::string slide;
    uint32_t shapeId = 0;

    bool operator==(const RepairedShape&) const = default;
};

}  // namespace trimora
