/*
 * Reads one shape's property table, pairs it with the id and flags of its shape record, and
 * decides from both whether the shape falls under the flattened-object rule. The fixed-size
 * entries are walked first, then the complex data stored behind them, then a tertiary table if one
 * follows, and the shape record last. A RecordOverrun on the way discards the whole result, so no
 * half-read table is returned.
 */
#include "proof/ShapeTable.h"

#include <algorithm>

#include "errors/Translation.h"
#include "io/LittleEndian.h"

namespace trimora::proof {

namespace {
// An opid of 0xC104 gives id 0x0104 with the complex bit set.
constexpr uint16_t ID_MASK = 0x3FFF;
constexpr uint16_t COMPLEX = 0x8000;
constexpr int64_t ENTRY = 6;
constexpr uint32_t SHAPE_BODY = 8;
// TRANSLATORS: the part of a shape's record that does not fit where it stands.
const char* const TABLE = N_("property table");

// Passes the tertiary table's entries and complex data, when one follows.
void passTertiary(RecordCursor& in) {
    if (in.remaining() < RecordHead::SIZE) {
        return;
    }
    RecordHead next = in.head(TABLE);
    if (next.recType == SECONDARY_TABLE) {
        in.skip(next.recLen, TABLE);
        if (in.remaining() < RecordHead::SIZE) {
            return;
        }
        next = in.head(TABLE);
    }
    if (next.recType != TERTIARY_TABLE) {
        return;
    }
    int64_t left = static_cast<int32_t>(next.recLen);
    uint64_t complex = 0;
    while (left > 0) {
        // Unlike readShapeTable, this loop still reads a whole entry when fewer than 6 bytes are
        // left.
        const uint16_t opid = in.u16(TABLE);
        const int32_t op = static_cast<int32_t>(in.u32(TABLE));
        left -= ENTRY;
        if (opid & COMPLEX) {
            if (op < 0) {
                throw RecordOverrun{TABLE};
            }
            left -= op;
            complex += static_cast<uint32_t>(op);
        }
    }
    if (complex > 0x7FFFFFFF) {
        throw RecordOverrun{TABLE};
    }
    in.skip(complex, TABLE);
}

}  // namespace

bool ShapeTable::hasProperty(uint16_t id) const {
    return std::find(propertyIds.begin(), propertyIds.end(), id & ID_MASK) != propertyIds.end();
}

std::optional<ShapeTable> readShapeTable(RandomAccessSource& stream, const RecordHead& table,
                                         const std::optional<RecordHead>& shape) {
    ShapeTable result;
    try {
        RecordCursor in(stream);
        in.seek(table.bodyOffset, TABLE);
        // Counts down entries and their complex data together: length 20 with a first entry of 8
        // complex bytes goes 20, 14, 6, and a second plain entry ends it at 0. A length above
        // 0x7FFFFFFF turns negative and reads no entries.
        int64_t left = static_cast<int32_t>(table.recLen);
        std::vector<uint32_t> complexSizes;
        while (left > 0) {
            if (left < ENTRY) {
                if (result.hasProperty(PICTURE_PROPERTY)) {
                    // Not a RecordOverrun, so it passes the catch below and reaches the caller.
                    throw PictureTableOverrun{};
                }
                return std::nullopt;
            }
            const uint16_t opid = in.u16(TABLE);
            const int32_t op = static_cast<int32_t>(in.u32(TABLE));
            left -= ENTRY;
            result.propertyIds.push_back(opid & ID_MASK);
            if (opid & COMPLEX) {
                if (op < 0) {
                    return std::nullopt;
                }
                left -= op;
                complexSizes.push_back(static_cast<uint32_t>(op));
            }
        }
        // Complex data may run past the table's record, never past the stream.
        for (uint32_t size : complexSizes) {
            in.skip(size, TABLE);
        }
        // Adds nothing to the result; it only lets an overrun there reject this table too.
        passTertiary(in);
        // A shorter shape record leaves the shape unset, so isFlattened returns false.
        if (shape && shape->recLen >= SHAPE_BODY) {
            uint8_t body[SHAPE_BODY];
            in.seek(shape->bodyOffset, TABLE);
            in.read(body, SHAPE_BODY, TABLE);
            result.shape = shape;
            result.spid = readLE32(body);
            result.flags = readLE32(body + 4);
        }
    } catch (const RecordOverrun&) {
        return std::nullopt;
    }
    return result;
}

bool isFlattened(const ShapeTable& table) {
    return table.shape && (table.flags & OLE_SHAPE_FLAG) != 0 && !table.hasProperty(OLE_OBJECT_PROPERTY);
}

}  // namespace trimora::proof
