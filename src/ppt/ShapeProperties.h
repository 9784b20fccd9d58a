#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "io/InputStream.h"

namespace trimora {

class Record;
class RecordReader;

constexpr uint16_t OFFICE_ART_FSP = 0xF00A;
constexpr uint16_t OFFICE_ART_FOPT = 0xF00B;
constexpr uint16_t OFFICE_ART_SECONDARY_FOPT = 0xF121;
constexpr uint16_t OFFICE_ART_TERTIARY_FOPT = 0xF122;
constexpr uint16_t PROPERTY_PIB = 0x0104;
constexpr uint16_t PROPERTY_PICTURE_ID = 0x010B;

// A property table that does not fit its record and holds no picture: the
// table is left out of the repair. Deliberately outside the Exception family.
class BadPropertyRecord : public std::runtime_error {
public:
    BadPropertyRecord() : std::runtime_error("Bad Property record") {}
};

// One shape's property table (OfficeArtFOPT) with the body of the shape's
// OfficeArtFSP record, which carries the OLE flag the repair clears.
class ShapeProperties {
public:
    static constexpr uint32_t FLAG_OLE_SHAPE = 0x10;

    // Throws PropertySizeException when a table holding a picture overruns its
    // record, BadPropertyRecord for other overruns, and what the stream throws.
    ShapeProperties(RecordReader& stream, const Record& fopt, Record* fsp);
    // The same over a stream whose size the caller does not bound.
    ShapeProperties(InputStream& in, const Record& fopt, Record* fsp);
    ShapeProperties(const ShapeProperties&) = delete;
    ShapeProperties& operator=(const ShapeProperties&) = delete;

    bool isOleShape() const;
    // Compares the low 14 bits of each entry's opid.
    bool hasProperty(uint16_t propertyId) const;
    // Clears fOleShape and makes the FSP record write the changed 8 bytes.
    void clearOleShape();

    uint32_t getSpid() const;
    uint32_t getFlags() const;
    size_t getPropertyCount() const { return properties.size(); }

private:
    struct Property {
        uint16_t opid;
        uint32_t op;
    };
    void read(RecordReader& stream, const Record& fopt, Record* fsp);
    void readTertiaryAndPastSecondary(RecordReader& in);

    std::vector<Property> properties;
    std::array<uint8_t, 8> fspBody{};  // spid, flags
    Record* fspRecord = nullptr;
};

}  // namespace trimora
