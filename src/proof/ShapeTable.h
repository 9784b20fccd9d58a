#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "proof/RecordCursor.h"

namespace trimora::proof {

constexpr uint16_t SHAPE_RECORD = 0xF00A;           // OfficeArtFSP: shape id, then flags
constexpr uint16_t PROPERTY_TABLE = 0xF00B;         // OfficeArtFOPT
constexpr uint16_t SECONDARY_TABLE = 0xF121;        // OfficeArtSecondaryFOPT, passed over
constexpr uint16_t TERTIARY_TABLE = 0xF122;         // OfficeArtTertiaryFOPT, entries passed over
constexpr uint32_t OLE_SHAPE_FLAG = 0x10;           // fOleShape, in the flags of a shape record
constexpr uint16_t PICTURE_PROPERTY = 0x0104;       // pib
constexpr uint16_t OLE_OBJECT_PROPERTY = 0x010B;    // pictureId

// A property table that holds a picture and overruns its record: the
// presentation cannot be read (a repair refuses it, or leaves an embedded
// one as it is).
struct PictureTableOverrun {};

// A shape's property table and the shape record it belongs to, as far as
// the flattened-object rule looks at them.
struct ShapeTable {
    std::vector<uint16_t> propertyIds;  // low 14 bits of each entry's opid, in table order
    // The shape record paired with the table: present when one stood before
    // it (since the previous table) and has the 8 bytes of id and flags.
    std::optional<RecordHead> shape;
    uint32_t spid = 0;
    uint32_t flags = 0;

    bool hasProperty(uint16_t id) const;
};

// Reads the table of `table` in `stream` (the whole document stream), paired
// with `shape` when given. nullopt: a table that cannot be read, which no
// rule may act on. Throws PictureTableOverrun (above).
std::optional<ShapeTable> readShapeTable(RandomAccessSource& stream, const RecordHead& table,
                                         const std::optional<RecordHead>& shape);

// The rule a repair applies: a shape that claims to show an OLE object
// (fOleShape) while its table names none (no pictureId) gets its fOleShape
// bit cleared, and nothing else. A table without a shape record is never
// selected: there is no flag to clear.
bool isFlattened(const ShapeTable& table);

}  // namespace trimora::proof
