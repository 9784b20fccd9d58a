/*
 * Tests reading a shape's property table and clearing the OLE flag in the shape record that goes
 * with it. Each case lays out records with ShapeTable::read, which returns the table built from
 * the option record and the last shape record before it. Clearing the flag changes that shape
 * record, so writtenShape shows the result as it would be saved. The table works on records the
 * fixture owns, so one from an earlier read must not be used after the next.
 */
#include <gtest/gtest.h>

#include "errors/Exception.h"
#include "ppt/Record.h"
#include "ppt/ShapeProperties.h"
#include "support/TestFiles.h"

namespace trimora::test {
namespace {

using Props = std::vector<std::pair<uint16_t, uint32_t>>;

// Lays out [FSP records..., FOPT, trailing records..., a final atom] and reads
// the table the way the document does.
class ShapeTable : public ::testing::Test {
protected:
    std::unique_ptr<ShapeProperties> read(const std::vector<Rec>& before, const Rec& table,
                                          const std::vector<Rec>& after = {}) {
        Bytes data;
        std::vector<uint32_t> offsets;
        for (const Rec& r : before) {
            offsets.push_back(static_cast<uint32_t>(data.size()));
            Bytes b = r.bytes();
            data.insert(data.end(), b.begin(), b.end());
        }
        uint32_t tableOffset = static_cast<uint32_t>(data.size());
        for (const Rec* r : {&table}) {
            Bytes b = r->bytes();
            data.insert(data.end(), b.begin(), b.end());
        }
        for (const Rec& r : after) {
            Bytes b = r.bytes();
            data.insert(data.end(), b.begin(), b.end());
        }
        Bytes end = Rec::atom(0x0FF5, Bytes(28, 0)).bytes();
        data.insert(data.end(), end.begin(), end.end());
        stored = std::make_unique<StoredStream>(scratch, data);
        OLEStreamInputStream in(stored->stream);
        shapes.clear();
        // Headers are read back from the stream at noted offsets, so these records can later fetch
        // their bodies from it.
        for (uint32_t offset : offsets) {
            shapes.push_back(std::make_unique<Record>());
            shapes.back()->readHeaderAt(in, offset);
        }
        foptRecord = std::make_unique<Record>();
        foptRecord->readHeaderAt(in, tableOffset);
        // Of several shape records the last one counts; with none before the table a null pointer
        // is passed.
        return std::make_unique<ShapeProperties>(in, *foptRecord, shapes.empty() ? nullptr : shapes.back().get());
    }
    // Needs a preceding read with at least one shape record.
    Bytes writtenShape() {
        MemoryOutputStream out;
        shapes.back()->write(out, stored->stream);
        return out.data;
    }
    ScratchDir scratch;
    std::unique_ptr<StoredStream> stored;
    std::vector<std::unique_ptr<Record>> shapes;
    std::unique_ptr<Record> foptRecord;
};

// Takes the body as it is, so a test can let it end in the middle of an entry.
Rec rawTable(const Bytes& body) { return Rec::atom(0xF00B, body, 3); }

// Each entry takes 6 bytes: a 2-byte id with its flag bits, then a 4-byte value.
Bytes entries(const Props& props) {
    Bytes body;
    for (const auto& [opid, op] : props) {
        appendLE16(body, opid);
        appendLE32(body, op);
    }
    return body;
}

TEST_F(ShapeTable, ReadsEntriesAndComplexData) {
    auto table = read({fsp(1, 0)}, fopt({{0x7F, 1}, {0x181, 2}}));
    EXPECT_EQ(table->getPropertyCount(), 2u);
    // Bit 0x8000 marks a complex property, whose value is the size of its data behind the entries.
    // Here 6 + 4 = 10 bytes make one property, found under 0x0186 without the flag.
    Bytes oneComplex = entries({{static_cast<uint16_t>(0x8000 | 0x0186), 4}});
    oneComplex.insert(oneComplex.end(), {9, 9, 9, 9});
    table = read({fsp(1, 0)}, rawTable(oneComplex));
    EXPECT_EQ(table->getPropertyCount(), 1u);
    EXPECT_TRUE(table->hasProperty(0x0186));
}

TEST_F(ShapeTable, PictureIdMatchesOnTheLow14Bits) {
    // Masked with 0x3FFF, all four ids become 0x010B. The value is 0 each time, so it is the
    // presence of the property that counts.
    for (uint16_t opid : {uint16_t{0x010B}, uint16_t{0x410B}, uint16_t{0x810B}, uint16_t{0xC10B}}) {
        Bytes body = entries({{opid, 0}});
        if (opid & 0x8000) body.resize(body.size());  // complex size 0
        auto table = read({fsp(1, 0xA10)}, rawTable(body));
        EXPECT_TRUE(table->hasProperty(PROPERTY_PICTURE_ID)) << std::hex << opid;
    }
    auto other = read({fsp(1, 0xA10)}, fopt({{0x010C, 0}}));
    EXPECT_FALSE(other->hasProperty(PROPERTY_PICTURE_ID));
}

TEST_F(ShapeTable, OverrunWithPictureIsAnErrorOtherwiseTheTableIsLeftOut) {
    Bytes pibFirst = entries({{0x0104, 1}});
    // Nothing here is marked complex, so the 4 bytes left after the first entry are taken as the
    // start of a second one. Which exception follows depends on the entry already read: 0x0104
    // gives PropertySizeException, 0x007F gives BadPropertyRecord.
    pibFirst.insert(pibFirst.end(), {1, 2, 3, 4});  // recLen 10: a second entry does not fit
    try {
        read({fsp(1, 0xA10)}, rawTable(pibFirst));
        FAIL() << "no exception";
    } catch (const PropertySizeException& e) {
        EXPECT_EQ(e.getMessage(), "Property record size exception [Container length overrun]");
    }
    Bytes otherFirst = entries({{0x007F, 1}});
    otherFirst.insert(otherFirst.end(), {1, 2, 3, 4});
    EXPECT_THROW(read({fsp(1, 0xA10)}, rawTable(otherFirst)), BadPropertyRecord);
}

TEST_F(ShapeTable, FlattenedShapeLosesOnlyItsOleFlag) {
    auto table = read({fsp(0x401, 0xA10)}, fopt({{0x0104, 1}}));
    ASSERT_TRUE(table->isOleShape());
    table->clearOleShape();
    EXPECT_FALSE(table->isOleShape());
    EXPECT_EQ(table->getSpid(), 0x401u);
    // Only bit 0x10 goes: 0xA10 becomes 0xA00, and the shape id in the first four bytes stays.
    EXPECT_EQ(table->getFlags(), 0xA00u);
    EXPECT_EQ(writtenShape(), fsp(0x401, 0xA00).bytes());
}

TEST_F(ShapeTable, SecondaryAndTertiaryTablesAreReadPast) {
    Bytes tertiary = entries({{static_cast<uint16_t>(0x8000 | 0x0380), 6}, {0x03BF, 0}});
    // Six bytes of complex data for the first of two entries, 18 bytes in all. Neither this table
    // nor the one before it adds to the count, which stays at the single entry of the main table.
    tertiary.insert(tertiary.end(), {'a', 0, 'b', 0, 0, 0});
    auto table = read({fsp(7, 0xA10)}, fopt({{0x0104, 1}}),
                      {Rec::atom(0xF121, entries({{0x0001, 0}}), 3), Rec::atom(0xF122, tertiary, 3)});
    EXPECT_EQ(table->getPropertyCount(), 1u);
    EXPECT_EQ(table->getSpid(), 7u);
    EXPECT_TRUE(table->isOleShape());
}

TEST_F(ShapeTable, ShapeRecordsOfOtherLengths) {
    // Longer than published: the repaired record keeps its tail.
    Bytes longBody = le32(5);
    appendLE32(longBody, 0xA10);
    longBody.insert(longBody.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    auto table = read({Rec::atom(0xF00A, longBody, 2)}, fopt({}));
    ASSERT_TRUE(table->isOleShape());
    table->clearOleShape();
    Bytes expected = le32(5);
    appendLE32(expected, 0xA00);
    expected.insert(expected.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(writtenShape(), Rec::atom(0xF00A, expected, 2).bytes());
    // Shorter than published: no flags to clear, never counted.
    Bytes shortBody{0x10, 0x10, 0x10, 0x10};
    auto stub = read({Rec::atom(0xF00A, shortBody, 2)}, fopt({}));
    EXPECT_FALSE(stub->isOleShape());
}

}  // namespace
}  // namespace trimora::test
