#pragma once

#include <functional>
#include <vector>

#include "io/RepairedShape.h"

namespace trimora {

class Document;
class Progress;
class ShapeProperties;

// A flattened embedded object: a shape flagged as an OLE object whose
// property table names no picture.
bool isFlattenedObject(const ShapeProperties& table);

// Clears the OLE flag of every flattened object of the document, reporting
// each to progress; appends them to `shapes` (with `embedding` as their
// place) and returns how many there were.
// `rule`, when given, picks the shapes instead (a test seam for faulty rules).
int repairFlattenedObjects(Document& document, Progress& progress, std::vector<RepairedShape>& shapes,
                           const std::vector<int>& embedding = {},
                           const std::function<bool(const ShapeProperties&)>* rule = nullptr);

}  // namespace trimora
