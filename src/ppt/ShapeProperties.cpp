/*
 * Reads a shape's property table into a list, makes sure that the data behind it can be passed
 * over, and keeps a copy of the shape record's first 8 bytes so that a flag in them can be
 * cleared. Parsing is finished when a constructor returns; the queries then work on the stored
 * copies. clearOleShape() gives the shape record a pointer into this object, which therefore must
 * outlive the writing of that record.
 */
#include "ppt/ShapeProperties.h"

#include "errors/Exception.h"
#include "ppt/Record.h"
#include "ppt/RecordReader.h"

namespace trimora {

namespace {

// The low 14 bits are the property's id and the top bit says that op is a byte count, so an opid
// of 0x8104 still matches 0x0104.
constexpr uint16_t PROPERTY_ID_MASK = 0x3FFF;
constexpr uint16_t COMPLEX_FLAG = 0x8000;
constexpr uint32_t ENTRY_SIZE = 6;
const char* const TABLE = "Bad Property record";

// The record after a table, or a zero header where the stream ends.
RecordHeader nextHeader(RecordReader& in) {
    return in.bytesRemaining() < Record::HEADER_SIZE ? RecordHeader{} : in.readHeader(TABLE);
}

}  // namespace

ShapeProperties::ShapeProperties(InputStream& in, const Record& fopt, Record* fsp) {
    RecordReader stream(in, UINT64_MAX);
    read(stream, fopt, fsp);
}

ShapeProperties::ShapeProperties(RecordReader& stream, const Record& fopt, Record* fsp) { read(stream, fopt, fsp); }

void ShapeProperties::read(RecordReader& stream, const Record& fopt, Record* fsp) {
    // Working on a copy leaves the caller's cursor where it was.
    RecordReader in = stream;
    in.seek(fopt.getBodyOffset(), TABLE);
    // Entries and their complex data both count against the record length, which is how the loop
    // knows where the entries stop. With 22 bytes and a first entry announcing 10 bytes of data,
    // 22 - 6 - 10 leaves 6: exactly one more entry. Signed, because a large size may take it below
    // zero.
    int64_t remaining = static_cast<int32_t>(fopt.getLength());
    std::vector<uint32_t> complexSizes;
    while (remaining > 0) {
        // One to five bytes left over cannot hold an entry. Which exception is thrown depends on
        // whether a picture entry was already read.
        if (remaining < ENTRY_SIZE) {
            if (hasProperty(PROPERTY_PIB)) {
                throw PropertySizeException(stringDetail("Container length overrun"));
            }
            throw BadPropertyRecord();
        }
        Property property{};
        property.opid = in.readU16(TABLE);
        property.op = in.readU32(TABLE);
        remaining -= ENTRY_SIZE;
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
    // The complex data lies behind the last entry, not between entries, so it is passed over only
    // now. Asking for the remaining bytes first gives BadPropertyRecord where skip() would throw
    // IOException.
    for (uint32_t size : complexSizes) {
        if (in.bytesRemaining() < size) {
            throw BadPropertyRecord();
        }
        in.skip(size, TABLE);
    }
    readTertiaryAndPastSecondary(in);

    // A shape record shorter than its published 8 bytes has no flags to clear.
    if (fsp && fsp->getLength() >= fspBody.size()) {
        // Without a usable shape record fspBody stays zero, so isOleShape() is false.
        in.seek(fsp->getBodyOffset(), TABLE);
        in.read(fspBody.data(), static_cast<uint32_t>(fspBody.size()), TABLE);
        fspRecord = fsp;
    }
}

// Keeps nothing from either table. A secondary table is passed by its length, a tertiary one is
// walked entry by entry, adding up its complex sizes, so a table that the stream cannot hold makes
// the constructor throw.
void ShapeProperties::readTertiaryAndPastSecondary(RecordReader& in) {
    RecordHeader next = nextHeader(in);
    if (next.recType == OFFICE_ART_SECONDARY_FOPT) {
        in.skip(next.recLen, TABLE);
        next = nextHeader(in);
    }
    if (next.recType == OFFICE_ART_TERTIARY_FOPT) {
        int64_t count = static_cast<int32_t>(next.recLen);
        uint64_t skip = 0;
        while (count > 0) {
            const uint16_t opid = in.readU16(TABLE);
            const uint32_t op = in.readU32(TABLE);
            count -= ENTRY_SIZE;
            if (opid & COMPLEX_FLAG) {
                int32_t size = static_cast<int32_t>(op);
                if (size < 0) {
                    throw BadPropertyRecord();
                }
                count -= size;
                skip += static_cast<uint32_t>(size);
            }
        }
        if (skip > 0x7FFFFFFF) {
            throw BadPropertyRecord();
        }
        in.skip(skip, TABLE);
        nextHeader(in);
    }
}

bool ShapeProperties::isOleShape() const { return (getFlags() & FLAG_OLE_SHAPE) != 0; }

bool ShapeProperties::hasProperty(uint16_t propertyId) const {
    for (const Property& property : properties) {
        if ((property.opid & PROPERTY_ID_MASK) == (propertyId & PROPERTY_ID_MASK)) {
            return true;
        }
    }
    return false;
}

// The flags are the second four bytes of the body; the other bits and the spid in front are
// written back unchanged.
void ShapeProperties::clearOleShape() {
    writeLE32(fspBody.data() + 4, getFlags() & ~FLAG_OLE_SHAPE);
    if (fspRecord) {
        fspRecord->setReplacementData(fspBody.data(), static_cast<uint32_t>(fspBody.size()));
    }
}

uint32_t ShapeProperties::getSpid() const { return readLE32(fspBody.data()); }
uint32_t ShapeProperties::getFlags() const { return readLE32(fspBody.data() + 4); }

}  // namespace trimora
