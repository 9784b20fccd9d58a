/*
 * Writes "Current User" streams into real compound files, loads them through CurrentUser and
 * compares what is saved with what was read. The fixture's open() sets up the storage that save()
 * then writes from, so open() has to come first. failure() turns a load error into its message for
 * direct comparison.
 */
#include <gtest/gtest.h>

#include "errors/Exception.h"
#include "ppt/CurrentUser.h"
#include "ppt/Record.h"
#include "support/TestFiles.h"

namespace trimora::test {
namespace {

class CurrentUserStream : public ::testing::Test {
protected:
    // Opens a file whose "Current User" stream is `data`.
    std::unique_ptr<CurrentUser> open(const Bytes& data) {
        // The counter gives each opened file its own name within a test; save() reuses the number,
        // so in2.ppt belongs to out2.ppt.
        input = scratch.file("in" + std::to_string(++n) + ".ppt");
        PptFile file;
        file.currentUser = data;
        file.document = Bytes{};
        file.write(input);
        storage = std::make_unique<OLEStorage>();
        storage->open(input);
        return std::make_unique<CurrentUser>(*storage);
    }
    // Works on the storage left by the last open(), so `user` has to come from that call. The
    // result is read back from the committed file, not from memory.
    Bytes save(CurrentUser& user) {
        std::string output = scratch.file("out" + std::to_string(n) + ".ppt");
        storage->create(output);
        user.save(*storage);
        storage->commit();
        return streamOf(output, "Current User");
    }
    std::string failure(const Bytes& data) {
        try {
            open(data);
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return "no exception";
    }
    ScratchDir scratch;
    std::string input;
    std::unique_ptr<OLEStorage> storage;
    int n = 0;
};

TEST_F(CurrentUserStream, OnlyTheRecordTypeIsChecked) {
    Bytes data = currentUserStream(TOKEN_PLAIN, 0x100, "ann");
    // A record header has 8 bytes: version and instance in bytes 0 and 1, the type in 2 and 3, the
    // length in 4 to 7.
    data[0] = 0x7F;  // any version and instance
    data[1] = 0x35;
    writeLE32(data.data() + 4, 0xFFFFFFFF);  // any recLen
    auto user = open(data);
    EXPECT_EQ(user->getHeaderToken(), TOKEN_PLAIN);
    EXPECT_EQ(user->getOffsetToCurrentEdit(), 0x100u);
    // Nothing was set in between, so even the odd header bytes and the false length must be
    // written back unchanged.
    EXPECT_EQ(save(*user), data);

    Bytes wrong = data;
    wrong[2] = 0xF5;
    EXPECT_EQ(failure(wrong), "I/O exception [Error reading Current User Atom]");
}

TEST_F(CurrentUserStream, OutputLengthAndOnlyTheOffsetChanges) {
    for (const std::string& name : {std::string(), std::string("a"), std::string("Someone Else")}) {
        Bytes data = currentUserStream(TOKEN_PLAIN, 0x99, name);
        data.insert(data.end(), {1, 2, 3});  // trailing bytes are not copied
        auto user = open(data);
        user->setOffsetToCurrentEdit(0x1234);
        Bytes out = save(*user);
        // A name of n characters takes n ANSI bytes and 2n Unicode bytes besides the 32 fixed
        // ones: "Someone Else" has 12, which gives 68.
        ASSERT_EQ(out.size(), 32 + 3 * name.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // The offset to the current edit sits 8 bytes into the body, after the 8-byte header.
            if (i >= 16 && i < 20) continue;
            EXPECT_EQ(out[i], data[i]) << "byte " << i;
        }
        EXPECT_EQ(readLE32(out.data() + 16), 0x1234u);
    }
}

TEST_F(CurrentUserStream, MissingUnicodeNameIsWrittenAsZeros) {
    Bytes data = currentUserStream(TOKEN_PLAIN, 0x10, "bob", false);
    auto user = open(data);
    Bytes out = save(*user);
    ASSERT_EQ(out.size(), 32u + 9);
    // The input ends after 35 bytes. The output repeats them and adds two zero bytes for each of
    // the three characters, 41 in all.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(data.size())), data);
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(data.size()), out.end()), Bytes(6, 0));
    EXPECT_EQ(readLE32(out.data() + 4), readLE32(data.data() + 4)) << "recLen is written as read";
}

TEST_F(CurrentUserStream, TruncatedStreams) {
    Bytes full = currentUserStream(TOKEN_PLAIN, 0x10, "bob");
    // Cut inside the fixed fields: the rest reads as zero, and the next read
    // (the ANSI name, length now 0... relVersion) has no byte left.
    Bytes insideFixed(full.begin(), full.begin() + 14);
    EXPECT_EQ(failure(insideFixed), "I/O exception [HRESULT(0) - reading 0 bytes from stream]");
    Bytes headerOnly(full.begin(), full.begin() + 8);
    // Here the header is complete, but the read after it finds no byte at all, and in the empty
    // stream the first read already does. A read that gets nothing is an error, while one that
    // gets a part is not.
    EXPECT_EQ(failure(headerOnly), "I/O exception [HRESULT(0) - reading 0 bytes from stream]");
    EXPECT_EQ(failure(Bytes{}), "I/O exception [HRESULT(0) - reading 0 bytes from stream]");
}

TEST_F(CurrentUserStream, MissingStreamIsNamed) {
    // Builds its own file, because the fixture's open() sets a Current User stream.
    std::string path = scratch.file("nocu.ppt");
    PptFile file;
    file.withCurrentUser = false;
    file.document = Bytes{};
    file.write(path);
    OLEStorage s;
    s.open(path);
    try {
        CurrentUser user(s);
        FAIL() << "opened";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "I/O exception [Error opening stream [Current User]]");
    }
}

}  // namespace
}  // namespace trimora::test
