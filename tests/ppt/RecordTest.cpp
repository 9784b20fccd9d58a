/*
 * Exercises reading a record header from a stream and writing the record out again, with its
 * original body, with replacement data in memory or with a replacement file. The RecordStream
 * fixture stores bytes as a real stream; headerAt reads only a header, and written later fetches
 * the body from that same stream, so store must come first and must not be repeated in between.
 * The plain Record tests cover instance changes, the lifetime of the replacement file and its
 * compression.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "errors/Exception.h"
#include "ppt/Record.h"
#include "support/TestFiles.h"

namespace trimora::test {
namespace {

// A stream holding the given records back to back, and the Record objects read from it.
class RecordStream : public ::testing::Test {
protected:
    void store(const Bytes& data) { stored = std::make_unique<StoredStream>(scratch, data); }
    std::unique_ptr<Record> headerAt(uint32_t offset) {
        auto record = std::make_unique<Record>();
        OLEStreamInputStream in(stored->stream);
        record->readHeaderAt(in, offset);
        return record;
    }
    // Pass result to check the count that write reports separately from the bytes that reached the
    // output.
    Bytes written(Record& record, uint32_t* result = nullptr) {
        MemoryOutputStream out;
        uint32_t n = record.write(out, stored->stream);
        if (result) *result = n;
        return out.data;
    }
    // Declared before stored so that the folder outlives the stream, as members are destroyed in
    // reverse order.
    ScratchDir scratch;
    std::unique_ptr<StoredStream> stored;
};

TEST_F(RecordStream, ContainerRuleAndWhatEachKindWrites) {
    struct Case {
        uint8_t version;
        uint16_t type;
        uint32_t bodySize;
        bool container;
    };
    // Version 0xF makes a container, except for type 0x0428, which is written with its body. Type
    // 0x03E8 with version 0 is no container, so the type does not decide it alone. A container
    // writes just its 8 header bytes, although its 100 body bytes are in the stream. The last row
    // shows that an empty body is no special case.
    for (const Case& c : {Case{0xF, 0x03E8, 100, true}, Case{0xF, 0x0428, 5, false}, Case{0x0, 0x03E8, 3, false},
                          Case{0x2, 0xF00A, 0, false}}) {
        Bytes whole = Rec::atom(c.type, Bytes(c.bodySize, 0xAB), c.version).bytes();
        store(whole);
        auto record = headerAt(0);
        EXPECT_EQ(record->isContainer(), c.container) << std::hex << c.type;
        EXPECT_EQ(record->getBodyOffset(), 8u);
        uint32_t result = 0;
        Bytes out = written(*record, &result);
        if (c.container) {
            EXPECT_EQ(result, 8u);
            EXPECT_EQ(out, Bytes(whole.begin(), whole.begin() + 8));
        } else {
            EXPECT_EQ(result, 8 + c.bodySize);
            EXPECT_EQ(out, whole);
        }
    }
}

TEST_F(RecordStream, LargeBodiesAreCopiedWhole) {
    Bytes body(100000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    Bytes data = Rec::atom(0x1000, Bytes(3, 1)).bytes();
    Bytes big = Rec::atom(0x1011, body).bytes();
    data.insert(data.end(), big.begin(), big.end());
    store(data);
    // The small record in front takes 8 + 3 = 11 bytes, so the large one starts at offset 11 and
    // its body copy must start from there, not from the beginning of the stream.
    auto record = headerAt(11);
    EXPECT_EQ(written(*record), big);
}

TEST_F(RecordStream, BodyCutShortByTheEndOfTheStreamFails) {
    Bytes data = Rec::atom(0x1000, Bytes(20, 1)).withLength(5000).bytes();
    store(data);
    // Reading the header succeeds although it announces 5000 bytes and 20 follow; the shortage
    // only shows when the body is copied.
    auto record = headerAt(0);
    try {
        written(*record);
        FAIL() << "a short body was written";
    } catch (const IOException& e) {
        EXPECT_NE(e.getMessage().find("beyond the end of the stream"), std::string::npos) << e.getMessage();
    }
}

TEST_F(RecordStream, HeaderCutShortKeepsZerosAndNoByteLeftFails) {
    // The word 0x000F is complete, but only the low byte of the type is there. The missing bytes
    // read as zero, giving type 0x00E8 and length 0.
    store(Bytes{0x0F, 0x00, 0xE8});
    auto record = headerAt(0);
    EXPECT_EQ(record->getType(), 0x00E8);
    EXPECT_EQ(record->getLength(), 0u);
    EXPECT_TRUE(record->isContainer());
    EXPECT_THROW(headerAt(3), IOException);
}

TEST_F(RecordStream, ReplacementDataWinsAndLongerBodiesKeepTheirTail) {
    Bytes body{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    store(Rec::atom(0xF00A, body, 2).bytes());
    auto record = headerAt(0);
    const uint8_t replacement[8] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11};
    record->setReplacementData(replacement, 8);
    {
        FileOutputStream file(record->getReplacementFile().getPath());
        // Both kinds of replacement are set on one record. These three bytes must not appear in
        // the output, since replacement data takes precedence over the file.
        const uint8_t ignored[3] = {9, 9, 9};
        file.write(ignored, 3);
        file.close();
    }
    Bytes out = written(*record);
    // The 8 replacement bytes cover the start of the 12-byte body and the last four, 9 to 12,
    // still come from the stream.
    Bytes expected = Rec::atom(0xF00A, {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11, 9, 10, 11, 12}, 2).bytes();
    EXPECT_EQ(out, expected);
}

TEST_F(RecordStream, ReplacementFileWithAndWithoutSizePrefix) {
    struct Case {
        uint16_t headerWord;
        bool prefixed;
    };
    // Instance 1, the upper 12 bits of the header word, asks for the uncompressed size in front of
    // the content. 0x0013 shows that the version nibble plays no part, and 0x0020, instance 2,
    // gets no prefix.
    for (const Case& c : {Case{0x0010, true}, Case{0x0013, true}, Case{0x0000, false}, Case{0x0020, false}}) {
        Bytes data;
        appendLE16(data, c.headerWord);
        appendLE16(data, 0x1011);
        appendLE32(data, 2);
        data.push_back(0xEE);
        data.push_back(0xEE);
        store(data);
        auto record = headerAt(0);
        Bytes content(5000, 0x42);
        {
            FileOutputStream file(record->getReplacementFile().getPath());
            file.write(content.data(), static_cast<uint32_t>(content.size()));
            file.close();
        }
        record->setUncompressedSize(0x01020304);
        // The length has to count the prefix: 5000 + 4 = 5004 for instance 1, otherwise 5000. A
        // length that does not match the replacement is refused on writing.
        record->setLength(static_cast<uint32_t>(content.size()) + (c.prefixed ? 4 : 0));
        uint32_t result = 0;
        Bytes out = written(*record, &result);
        ASSERT_EQ(out.size(), result);
        Bytes expectedBody = c.prefixed ? le32(0x01020304) : Bytes{};
        expectedBody.insert(expectedBody.end(), content.begin(), content.end());
        EXPECT_EQ(Bytes(out.begin() + 8, out.end()), expectedBody) << std::hex << c.headerWord;
        EXPECT_EQ(readLE16(out.data()), c.headerWord);
    }
}

TEST_F(RecordStream, ReplacementFileOfAnotherSizeThanRecLenIsRefused) {
    store(Rec::atom(0x1011, Bytes(2, 0)).bytes());
    auto record = headerAt(0);
    record->getReplacementFile();  // empty file, but recLen still says 2
    EXPECT_THROW(written(*record), IOException);
}

TEST(Record, InstanceAndReplacementBookkeeping) {
    ScratchDir scratch;
    // Two bare headers of type 0x1011 with empty bodies, at offsets 0 and 8, whose first words are
    // 0x000F and 0x0000. Setting instance 1 must keep the version nibble, giving 0x001F and
    // 0x0010.
    StoredStream stored(scratch, Bytes{0x0F, 0x00, 0x11, 0x10, 0, 0, 0, 0, 0x00, 0x00, 0x11, 0x10, 0, 0, 0, 0});
    OLEStreamInputStream in(stored.stream);
    Record containerWord;
    containerWord.readHeaderAt(in, 0);
    containerWord.setInstance(1);
    Record zeroWord;
    zeroWord.readHeaderAt(in, 8);
    zeroWord.setInstance(1);
    MemoryOutputStream a, b;
    containerWord.write(a, stored.stream);
    EXPECT_EQ(readLE16(a.data.data()), 0x001F);
    zeroWord.setLength(0);
    zeroWord.write(b, stored.stream);
    EXPECT_EQ(readLE16(b.data.data()), 0x0010);

    TempFile& first = zeroWord.getReplacementFile();
    EXPECT_EQ(&first, &zeroWord.getReplacementFile());
    // The path is copied because it is needed after the drop, to see that the file has left the
    // disk.
    std::string path = first.getPath();
    zeroWord.dropReplacement();
    EXPECT_FALSE(zeroWord.hasReplacementFile());
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "dropped replacement file still on disk";
    zeroWord.dropReplacement();  // nothing to drop: no effect
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

TEST(Record, CompressReplacementRoundTripsAndFailsWithoutChange) {
    ScratchDir scratch;
    Record record;
    // Larger than one piece of parallel deflate: compressed into a new file.
    Bytes content(300000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 31) ^ (i >> 8));
    writeFileBytes(record.getReplacementFile().getPath(), content);
    std::string before = record.getReplacementFile().getPath();
    ASSERT_TRUE(record.compressReplacement());
    std::string after = record.getReplacementFile().getPath();
    EXPECT_NE(before, after);
    EXPECT_EQ(zlibDecompress(readFileBytes(after)), content);
    EXPECT_EQ(scratch.temporaryFiles().size(), 1u) << "the uncompressed file must be gone";

    // No room for the compressed copy: compression fails and nothing changes.
    writeFileBytes(after, content);
    // No file can be created under /proc, so making the second temporary file fails.
    setenv("TMPDIR", "/proc", 1);
    EXPECT_FALSE(record.compressReplacement());
    EXPECT_EQ(record.getReplacementFile().getPath(), after);
    EXPECT_EQ(readFileBytes(after), content);
    EXPECT_EQ(scratch.temporaryFiles().size(), 1u);
}

// A small replacement is compressed over itself: no second file.
TEST(Record, SmallReplacementIsCompressedInItsOwnFile) {
    ScratchDir scratch;
    // Zero and one byte grow when compressed, since a zlib stream has a header and a checksum of
    // its own, so the file must be able to become longer in place. 128 KiB is the largest size
    // here that stays in one file; the 300000 bytes above go to a new one.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{128 * 1024}}) {
        SCOPED_TRACE(size);
        Record record;
        Bytes content(size);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
        writeFileBytes(record.getReplacementFile().getPath(), content);
        const std::string before = record.getReplacementFile().getPath();
        ASSERT_TRUE(record.compressReplacement());
        EXPECT_EQ(record.getReplacementFile().getPath(), before);
        EXPECT_EQ(zlibDecompress(readFileBytes(before)), content);
        EXPECT_EQ(scratch.temporaryFiles().size(), 1u);
    }
}

}  // namespace
}  // namespace trimora::test
