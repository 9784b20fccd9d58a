/*
 * Finds a document's flattened objects by walking its shape tables, clears the OLE flag of each
 * match, then reports and records it.
 */
#include "repair/FlattenedObjects.h"

#include "ppt/Document.h"
#include "ppt/Progress.h"
#include "ppt/ShapeProperties.h"

namespace trimora {

bool isFlattenedObject(const ShapeProperties& table) {
    return table.isOleShape() && !table.hasProperty(PROPERTY_PICTURE_ID);
}

int repairFlattenedObjects(Document& document, Progress& progress, std::vector<RepairedShape>& shapes,
                           const std::vector<int>& embedding,
                           const std::function<bool(const ShapeProperties&)>* rule) {
    int fixed = 0;
    for (size_t i = 0; i < document.getShapeTableCount(); ++i) {
        ShapeProperties& table = document.getShapeTable(i);
        // A null pointer and an empty function both fall back to isFlattenedObject; FixFile passes
        // the address of a rule that may be unset.
        if (!(rule && *rule ? (*rule)(table) : isFlattenedObject(table))) {
            continue;
        }
        table.clearOleShape();
        progress.objectFixed();
        shapes.push_back({embedding, document.getShapeTablePlace(i), table.getSpid()});
        ++fixed;
    }
    return fixed;
}

}  // namespace trimora
