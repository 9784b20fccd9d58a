#pragma once

#include <string>
#include <vector>

#include "io/RepairedShape.h"

namespace trimora::cli {

// The shapes in the order reports list them: the user's presentation first,
// then the embedded ones by their chain of positions; within a presentation
// the slides by number, then master, notes, handout and drawings of no slide;
// by shape id last.
std::vector<RepairedShape> inReportOrder(std::vector<RepairedShape> shapes);

// "shape 3074 on slide 2", "shape 1026 on master in embedded presentation 1 > 2".
std::string describeShape(const RepairedShape& shape);

}  // namespace trimora::cli
