/*
 * Reads a shape's property table and 8-byte shape record, answers questions about them and clears
 * the OLE flag. The constructor does all the reading: the main table, then the tables behind it,
 * then the shape record. Later queries use only what was kept in memory, and a malformed table
 * throws before an object exists.
 */
#include "repair/ShapeProperties.h"

#include "errors/Exception.h"
#include "ppt/Record.h"

namespace trimora {

namespace {

constexpr uint16_t PROPERTY_ID_MASK = 0x3FFF;
constexpr uint16_t COMPLEX_FLAG = 0x8000;

// Reads one 6-byte property entry; returns the number of bytes delivered.
uint32_t readEntry(InputStream& in, uint16_t& opid, uint32_t& op) {
    uint8_t raw[6] = {0};
    uint32_t got = in.read(raw, 6);
    opid = readLE16(raw);
    op = readLE32(raw + 2);
    return got;
}

void skipForward(InputStream& in, uint32_t count) {
    if (count > 0) {
        in.seek(static_cast<int32_t>(count), SEEK_FROM_CURRENT);
    }
}

}  // namespace

ShapeProperties::ShapeProperties(InputStream& in, const Record& fopt, Record* fsp) {
    in.seek(static_cast<int32_t>(fopt.getBodyOffset()), SEEK_FROM_BEGIN);
    // The length covers the 6-byte entries and the complex data stored after the last entry, so
    // both are subtracted. With length 22, an entry declaring 10 complex bytes leaves 6, which is
    // one more entry; then 10 bytes are skipped.
    int64_t remaining = static_cast<int32_t>(fopt.getLength());
    std::vector<uint32_t> complexSizes;
    while (remaining > 0) {
        Property property{};
        remaining -= readEntry(in, property.opid, property.op);
        if (remaining < 0) {
            // The entry that overran is not in properties yet, so only earlier entries decide
            // which exception is thrown.
            if (hasProperty(PROPERTY_PIB)) {
                throw PropertySizeException(stringDetail("Container length overrun"));
            }
            throw BadPropertyRecord();
        }
        properties.push_back(property);
        if (property.opid & COMPLEX_FLAG) {
            int32_t size = static_cast<int32_t>(property.op);
            // A negative size cannot describe data; such a table is unusable.
            if (size < 0) {
                throw BadPropertyRecord();
            }
            remaining -= size;
            complexSizes.push_back(static_cast<uint32_t>(size));
        }
    }
    for (uint32_t size : complexSizes) {
        if (in.skip(size) != size) {
            throw BadPropertyRecord();
        }
    }
    readTertiaryAndPastSecondary(in);

    // A shape record shorter than its published 8 bytes has no flags to clear.
    if (fsp && fsp->getLength() >= fspBody.size()) {
        in.seek(static_cast<int32_t>(fsp->getBodyOffset()), SEEK_FROM_BEGIN);
        in.read(fspBody.data(), static_cast<uint32_t>(fspBody.size()));
        fspRecord = fsp;
    }
}

// Starts at the header right after the main table's complex data. Nothing read here is added to
// properties, so hasProperty answers for the main table alone; a bad tertiary table still throws.
void ShapeProperties::readTertiaryAndPastSecondary(InputStream& in) {
    Record next;
    next.readHeader(in);
    if (next.getType() == OFFICE_ART_SECONDARY_FOPT) {
        skipForward(in, next.getLength());
        next.readHeader(in);
    }
    if (next.getType() == OFFICE_ART_TERTIARY_FOPT) {
        int64_t count = static_cast<int32_t>(next.getLength());
        uint64_t skip = 0;
        while (count > 0) {
            uint16_t opid = 0;
            uint32_t op = 0;
            count -= readEntry(in, opid, op);
            if (opid & COMPLEX_FLAG) {
                int32_t size = static_cast<int32_t>(op);
                if (size < 0) {
                    throw BadPropertyRecord();
                }
                count -= size;
                skip += static_cast<uint32_t>(size);
            }
        }
        // skipForward casts to a signed 32-bit offset, so a larger sum would turn negative. Two
        // sizes of 0x40000000 each pass the check above but together are refused here.
        if (skip > 0x7FFFFFFF) {
            throw BadPropertyRecord();
        }
        skipForward(in, static_cast<uint32_t>(skip));
        next.readHeader(in);
    }
}

bool ShapeProperties::isOleShape() const { return (getFlags() & FLAG_OLE_SHAPE) != 0; }

bool ShapeProperties::hasProperty(uint16_t propertyId) const {
    for (const Property& property : properties) {
        // Comparing the low 14 bits ignores the flag bits: opid 0x8104 matches id 0x0104.
        if ((property.opid & PROPERTY_ID_MASK) == (propertyId & PROPERTY_ID_MASK)) {
            return true;
        }
    }
    return false;
}

void ShapeProperties::clearOleShape() {
    // Only bytes 4 to 7 change, so getSpid, which reads bytes 0 to 3, gives the same id
    // afterwards.
    writeLE32(fspBody.data() + 4, getFlags() & ~FLAG_OLE_SHAPE);
    if (fspRecord) {
        fspRecord->setReplacementData(fspBody.data(), static_cast<uint32_t>(fspBody.size()));
    }
}

uint32_t ShapeProperties::getSpid() const { return readLE32(fspBody.data()); }
uint32_t ShapeProperties::getFlags() const { return readLE32(fspBody.data() + 4); }

}  // namespace trimora
