/*
 * Exercises stream lookup, positioning, reading and writing against a small compound file that the
 * fixture writes and then opens for reading. Tests that write first give a storage an output with
 * create, add streams one after another, commit, and read the result back with readCompoundTree.
 * Failures come in two forms, and the tests pin down which applies: an unusable name makes open or
 * create return false, while a missing storage handle or a failed operation throws with an exact
 * message.
 */
#include <gtest/gtest.h>

#include "StorageTestSupport.h"
#include "errors/Exception.h"
#include "support/CompoundWriter.h"
#include "storage/OLEStorage.h"

namespace trimora {
namespace {

using test::bytesOf;
using test::messageOf;
using test::patternBytes;

class OLEStreamTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string input = dir.path("input.cfb");
    // At 140 bytes, a read of 100 from offset 100 has to come up short.
    std::vector<uint8_t> big = patternBytes(140, 7);

    void SetUp() override {
        CompoundWriter writer(input);
        writer.addStream("Empty", {});
        writer.addStream("Eight", bytesOf("12345678"));
        writer.addStream("Big", big);
        writer.addStream("Folder/Inner", bytesOf("x"));
        // The commit has to precede the open below, because the writer is still alive at that
        // point.
        writer.commit();
        storage.open(input);
    }

    // Declared after dir, so it is destroyed first and lets go of its files before the directory
    // is removed.
    OLEStorage storage;
};

// One stream object is reused throughout: a failed open leaves it closed and does not prevent a
// later successful one.
TEST_F(OLEStreamTest, OpenFindsStreamsCaseInsensitivelyButNotStoragesOrMissingNames) {
    OLEStream stream;
    EXPECT_FALSE(stream.open(storage, "Missing"));
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(stream.open(storage, "Folder"));  // a storage, not a stream
    EXPECT_FALSE(stream.open(storage, "Inner"));   // not at the root
    EXPECT_FALSE(stream.isOpen());
    ASSERT_TRUE(stream.open(storage, "eIGHT"));
    EXPECT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.getSize(), 8u);
    EXPECT_TRUE(storage.hasRootStream("BIG"));
    EXPECT_FALSE(storage.hasRootStream("Folder"));
}

TEST_F(OLEStreamTest, HasAtLeastComparesWithTheSize) {
    OLEStream empty;
    ASSERT_TRUE(empty.open(storage, "Empty"));
    EXPECT_TRUE(empty.hasAtLeast(0));
    EXPECT_FALSE(empty.hasAtLeast(1));
    OLEStream eight;
    ASSERT_TRUE(eight.open(storage, "Eight"));
    EXPECT_TRUE(eight.hasAtLeast(8));
    EXPECT_FALSE(eight.hasAtLeast(9));
}

TEST_F(OLEStreamTest, ReadReturnsShortCountAtTheEndThenThrows) {
    OLEStream stream;
    ASSERT_TRUE(stream.open(storage, "Big"));
    stream.seek(100, SEEK_FROM_BEGIN);
    EXPECT_EQ(stream.tell(), 100u);
    std::vector<uint8_t> buffer(100);
    uint32_t countRead = 0;
    // 140 - 100 leaves 40 bytes. The return value and the out parameter must agree on that count.
    EXPECT_EQ(stream.read(buffer.data(), 100, &countRead), 40u);
    EXPECT_EQ(countRead, 40u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, big.begin() + 100));
    EXPECT_EQ(stream.read(buffer.data(), 0), 0u);  // count 0 never fails
    // The position is now 140, so even one byte is too many. The message carries 0 rather than the
    // 1 byte asked for.
    EXPECT_EQ(messageOf<IOException>([&] { stream.read(buffer.data(), 1); }),
              "I/O exception [HRESULT(0) - reading 0 bytes from stream]");
}

TEST_F(OLEStreamTest, SeekOriginsAndPositionsBeyondTheEnd) {
    OLEStream stream;
    ASSERT_TRUE(stream.open(storage, "Big"));
    EXPECT_EQ(stream.tell(), 0u);
    stream.seek(10, SEEK_FROM_BEGIN);
    // Relative to the current position: 10 + 5 = 15, confirmed by reading big[15] below.
    stream.seek(5, SEEK_FROM_CURRENT);
    EXPECT_EQ(stream.tell(), 15u);
    uint8_t byte = 0;
    ASSERT_EQ(stream.read(&byte, 1), 1u);
    EXPECT_EQ(byte, big[15]);
    stream.seek(0, SEEK_FROM_END);
    EXPECT_EQ(stream.tell(), 140u);
    stream.seek(1000, SEEK_FROM_BEGIN);  // allowed, as the storage service allows it
    EXPECT_EQ(stream.tell(), 1000u);
    // The seek past the end succeeds; the error appears only when something is read there.
    EXPECT_THROW(stream.read(&byte, 1), IOException);
    EXPECT_EQ(messageOf<IOException>([&] { stream.seek(0, 3); }),
              "I/O exception [HRESULT(80030001) - setting seek pointer]");
}

TEST_F(OLEStreamTest, AdaptersReadAndWriteThroughTheStream) {
    OLEStream source;
    ASSERT_TRUE(source.open(storage, "Eight"));
    OLEStreamInputStream in(source);
    EXPECT_EQ(in.readByte(), '1');
    in.seek(6, SEEK_FROM_BEGIN);
    EXPECT_EQ(in.tell(), 6);
    uint8_t buffer[8] = {};
    // From position 6 of 8 only '7' and '8' are left, so a request for 8 bytes returns 2 without
    // throwing.
    EXPECT_EQ(in.read(buffer, 8), 2u);
    EXPECT_EQ(buffer[0], '7');
    EXPECT_THROW(in.readByte(), IOException);  // the end of a storage stream is an error

    const std::string output = dir.path("output.cfb");
    {
        // The block ends the lives of the adapter, the stream and the storage, in that order,
        // before the file is read back.
        OLEStorage out;
        out.create(output);
        OLEStream sink;
        ASSERT_TRUE(sink.create(out, "Copy"));
        OLEStreamOutputStream os(sink);
        os.writeByte(0x141);  // low 8 bits only
        os.write(big.data(), static_cast<uint32_t>(big.size()));
        out.commit();
    }
    const CompoundEntry tree = readCompoundTree(output);
    ASSERT_NE(tree.child("Copy"), nullptr);
    // 0x141 keeps only 0x41, so the stream holds that byte followed by the 140 bytes of big.
    std::vector<uint8_t> expected{0x41};
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(tree.child("Copy")->data, expected);
}

// Reading and writing use separate handles. The fixture's storage has no output yet, so create
// throws; a storage with nothing opened throws on open.
TEST_F(OLEStreamTest, WriteStorageIsRequiredBeforeCreate) {
    OLEStream stream;
    EXPECT_EQ(messageOf<Exception>([&] { stream.create(storage, "Any"); }),
              "General exception [Invalid write stream handle]");
    OLEStorage empty;
    EXPECT_EQ(messageOf<Exception>([&] { stream.open(empty, "Any"); }),
              "General exception [Invalid read stream handle]");
}

TEST_F(OLEStreamTest, CreateRefusesNamesTheFormatCannotHold) {
    const std::string output = dir.path("names.cfb");
    storage.create(output);
    OLEStream first;
    ASSERT_TRUE(first.create(storage, "Current User"));
    // Covers an empty name, four reserved characters, a duplicate that differs only in case, and
    // two names of 32 characters. The first of those also contains '!', so the row of x's is what
    // tests length alone.
    for (const std::string& name : std::vector<std::string>{"", "a/b", "a\\b", "a:b", "a!b", "current user",
                                   "ThisNameHasThirtyTwoCharacters!!", std::string(32, 'x')}) {
        OLEStream stream;
        EXPECT_FALSE(stream.create(storage, name)) << name;
    }
    OLEStream longest;
    // The longest name that fits: the directory field holds 32 UTF-16 units, one of them the
    // terminator.
    EXPECT_TRUE(longest.create(storage, std::string(31, 'x')));
    storage.commit();
    const CompoundEntry tree = readCompoundTree(output);
    // Just the two accepted streams; a refused create must leave no entry behind.
    ASSERT_EQ(tree.children.size(), 2u);
}

// libgsf lets one child grow at a time: creating the next stream closes the
// previous one, which keeps all of its bytes and can no longer be written.
TEST_F(OLEStreamTest, CreatingTheNextStreamCompletesThePreviousOne) {
    const std::string output = dir.path("sequence.cfb");
    const std::vector<uint8_t> first = patternBytes(100000, 1);
    const std::vector<uint8_t> second = patternBytes(70000, 2);
    storage.create(output);
    OLEStream a;
    OLEStream b;
    ASSERT_TRUE(a.create(storage, "First"));
    a.write(first.data(), static_cast<uint32_t>(first.size()));
    ASSERT_TRUE(b.create(storage, "Second"));
    b.write(second.data(), static_cast<uint32_t>(second.size()));
    // This write must fail without harming First, whose content is compared in full after the
    // commit.
    EXPECT_EQ(messageOf<IOException>([&] { a.write(first.data(), 1); }),
              "I/O exception [HRESULT(80030102) - writing stream]");
    storage.commit();
    const CompoundEntry tree = readCompoundTree(output);
    ASSERT_NE(tree.child("First"), nullptr);
    ASSERT_NE(tree.child("Second"), nullptr);
    EXPECT_EQ(tree.child("First")->data, first);
    EXPECT_EQ(tree.child("Second")->data, second);
}

}  // namespace
}  // namespace trimora
