/*
 * Builds a presentation-like compound file, passes it through the copy step and compares the
 * result with a tree worked out from the input. rewriteAndCopy produces the output, expectedOutput
 * derives what it must hold, and both trees become sorted text through dumpTree, so the order of
 * elements does not matter. FileState snapshots taken around a copy show whether the input was
 * touched. Where olefile is installed, a second reader checks the same text. The corpus test
 * repeats this on real files and requires a failure for those that open but cannot be read fully.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "StorageTestSupport.h"
#include "TreeDump.h"
#include "errors/Exception.h"
#include "storage/CompoundFile.h"
#include "support/CompoundWriter.h"
#include "storage/OLEStorage.h"

namespace trimora {
namespace {

using test::bytesOf;
using test::patternBytes;

// The three ids differ so that an id lost, or given to the wrong storage, shows up in the dump.
constexpr ClassId ROOT_ID = {0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11, 0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};
constexpr ClassId POOL_ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr ClassId OBJECT_ID = {0x20, 0x08, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};

using Rewritten = std::map<std::string, std::vector<uint8_t>>;

// Writes the program's own streams, copies the rest and commits, as a repair does.
void rewriteAndCopy(const std::string& input, const std::string& output, const Rewritten& streams) {
    CompoundFile file(input, output);
    file.createOutput();
    for (const auto& [name, bytes] : streams) {
        OLEStream stream;
        // A fatal assertion returns from this helper only, so the calling test still goes on to
        // its own checks.
        ASSERT_TRUE(stream.create(file.getStorage(), name));
        stream.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // The program's own streams are already in place here, so a root element in the input that
    // clashes with one of them makes this call throw.
    file.getStorage().copyRemainingElements();
    file.getStorage().commit();
}

// What the output must hold: the input minus excluded root streams, plus the rewritten ones.
CompoundEntry expectedOutput(const std::string& input, const Rewritten& streams) {
    CompoundEntry tree = readCompoundTree(input);
    // Only direct children of the root are filtered, only streams, and only on an exact,
    // case-sensitive name. A storage with an excluded name stays, and so does a nested stream.
    std::erase_if(tree.children, [](const CompoundEntry& child) {
        return !child.isStorage && std::any_of(std::begin(excludedStreamNames), std::end(excludedStreamNames),
                                               [&](const char* name) { return child.name == name; });
    });
    // A rewritten name must have been dropped by the filter above; otherwise the dump would list
    // it twice.
    for (const auto& [name, bytes] : streams) {
        CompoundEntry stream;
        stream.name = name;
        stream.data = bytes;
        tree.children.push_back(stream);
    }
    return tree;
}

struct FileState {
    std::vector<uint8_t> bytes;
    timespec modified{};
};

// The time is read along with the bytes because a rewrite with identical content would pass a
// comparison of bytes alone.
FileState stateOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return {test::readFile(path), status.st_mtim};
}

void expectUnchanged(const FileState& before, const std::string& path) {
    const FileState after = stateOf(path);
    EXPECT_EQ(after.bytes, before.bytes) << path;
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec) << path;
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec) << path;
}

// A missing olefile only prints a note and leaves the test passing. A reader that ran and failed
// returns its error text instead, which then differs from the expected dump and fails the test.
void expectIndependentReaderSees(const std::string& path, const std::string& expectedDump) {
    const std::optional<std::string> seen = test::olefileTree(path);
    if (!seen) {
        std::cout << "[ NOTE ] python3-olefile not available; independent check of " << path << " skipped\n";
        return;
    }
    EXPECT_EQ(*seen, expectedDump);
}

class ElementCopyTest : public ::testing::Test {
protected:
    // Must stay declared before the two paths, whose initialisers call it.
    test::TempDir dir;
    std::string input = dir.path("input.ppt");
    std::string output = dir.path("output.ppt");
    // The new contents differ in length from the old ones (9000 bytes against 5000 for the
    // document), so a leftover old stream shows in the size as well as in the checksum.
    Rewritten rewritten{{"Current User", bytesOf("rewritten user")},
                        {"PowerPoint Document", patternBytes(9000, 99)}};

    // Stream sizes fall on both sides of 4096 bytes, the limit below which the format keeps
    // streams in small sectors, so both kinds of storage are copied.
    void SetUp() override {
        CompoundWriter writer(input);
        writer.setRootClassId(ROOT_ID);
        writer.addStream("Current User", bytesOf("old user"));
        writer.addStream("PowerPoint Document", patternBytes(5000, 1));
        writer.addStream("\x05SummaryInformation", patternBytes(600, 2));
        writer.addStream("Pictures", patternBytes(300000, 3));  // many chunks, big blocks
        writer.addStream("Empty", {});
        writer.addStream("Workbook", patternBytes(100, 4));
        writer.addStream("WordDocument", patternBytes(100, 5));
        // Begins like an excluded name apart from case, yet must be kept: a match on part of the
        // name would lose it.
        writer.addStream("workbook copy", patternBytes(10, 6));
        writer.addStorage("ObjectPool", POOL_ID);
        writer.addStorage("ObjectPool/_1234", OBJECT_ID);
        writer.addStream("ObjectPool/_1234/\x01Ole", patternBytes(20, 7));
        writer.addStream("ObjectPool/_1234/Contents", patternBytes(70000, 8));
        // This and the nested Workbook below carry excluded names away from the root, where they
        // must survive the copy.
        writer.addStream("ObjectPool/_1234/WordDocument", patternBytes(30, 9));
        writer.addStream("ObjectPool/Workbook", patternBytes(40, 10));
        writer.addStorage("MBD0001");
        // Deeper gets no addStorage call of its own; it exists only as a step on this path and has
        // to be copied too.
        writer.addStorage("MBD0001/Deeper/Deepest", OBJECT_ID);
        writer.addStream("MBD0001/Deeper/Deepest/Data", patternBytes(5000, 11));
        writer.commit();
    }
};

TEST_F(ElementCopyTest, CopiesEverythingButExcludedRootStreamsWithBytesAndClassIds) {
    const FileState before = stateOf(input);
    rewriteAndCopy(input, output, rewritten);
    expectUnchanged(before, input);

    const CompoundEntry copy = readCompoundTree(output);
    const std::string expected = test::dumpTree(expectedOutput(input, rewritten));
    EXPECT_EQ(test::dumpTree(copy), expected);
    // Spot checks that the comparison itself is about the right things.
    EXPECT_EQ(copy.classId, ROOT_ID);
    EXPECT_EQ(copy.child("Workbook"), nullptr);
    EXPECT_EQ(copy.child("WordDocument"), nullptr);
    // Fatal, because the next lines dereference this pointer.
    ASSERT_NE(copy.child("ObjectPool"), nullptr);
    EXPECT_EQ(copy.child("ObjectPool")->classId, POOL_ID);
    ASSERT_NE(copy.child("ObjectPool")->child("_1234"), nullptr);
    EXPECT_NE(copy.child("ObjectPool")->child("_1234")->child("WordDocument"), nullptr);
    EXPECT_EQ(copy.child("Pictures")->data, patternBytes(300000, 3));

    expectIndependentReaderSees(output, expected);
    // Checks readCompoundTree itself against the second reader, since a mistake in it would affect
    // the expected and the actual tree alike.
    expectIndependentReaderSees(input, test::dumpTree(readCompoundTree(input)));
}

// The copy needs both sides: the first storage has only an input, the second only an output, and
// each must throw.
TEST_F(ElementCopyTest, CopyWithoutOutputOrInputThrows) {
    OLEStorage storage;
    storage.open(input);
    EXPECT_THROW(storage.copyRemainingElements(), Exception);
    OLEStorage outputOnly;
    outputOnly.create(output);
    EXPECT_THROW(outputOnly.copyRemainingElements(), Exception);
}

// A root stream whose name differs from an excluded one only in case is not
// excluded; it clashes with the stream the program wrote under the proper name.
TEST_F(ElementCopyTest, RootElementClashingWithARewrittenStreamIsAnError) {
    const std::string odd = dir.path("odd.ppt");
    {
        // There is no commit call here; the test relies on the file being complete once the writer
        // goes out of scope, before it is opened for copying.
        CompoundWriter writer(odd);
        writer.addStream("current user", bytesOf("lower-case"));
        writer.addStream("PowerPoint Document", bytesOf("doc"));
    }
    const std::string message = test::messageOf<Exception>([&] { rewriteAndCopy(odd, output, rewritten); });
    EXPECT_EQ(message, "General exception [HRESULT(80030050) - copying element [current user]]");
}

TEST(ElementCopyCorpusTest, RealPresentationsCopyCompletely) {
    const char* corpus = std::getenv("TRIMORA_CORPUS_DIR");
    if (corpus == nullptr || !std::filesystem::is_directory(corpus)) {
        GTEST_SKIP() << "corpus folder not present (TRIMORA_CORPUS_DIR); real-file checks skipped";
    }
    test::TempDir dir;
    int copied = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus)) {
        // The comparison is case-sensitive, so a file ending in .PPT is passed over.
        if (file.path().extension() != ".ppt") {
            continue;
        }
        const std::string input = file.path().string();
        SCOPED_TRACE(input);
        const FileState before = stateOf(input);
        CompoundEntry tree;
        // Each file ends in one of three ways: it is refused on opening and skipped, it opens but
        // has an unreadable element and the copy must throw, or it reads fully and is copied and
        // compared.
        try {
            tree = readCompoundTree(input);
        } catch (const Exception& e) {
            // Fuzzed files: refused on opening, or an element cannot be read,
            // and then copying it must fail rather than leave it out.
            std::cout << "[ NOTE ] " << file.path().filename() << ": " << e.getMessage() << "\n";
            OLEStorage storage;
            try {
                storage.open(input);
            } catch (const Exception&) {
                continue;
            }
            storage.create(dir.path("copy.ppt"));
            EXPECT_THROW(storage.copyRemainingElements(), Exception);
            continue;
        }
        Rewritten streams;
        // The streams are written back with their own bytes, and only if the input has them, so
        // the output should match the input apart from the excluded streams.
        for (const char* name : {"Current User", "PowerPoint Document"}) {
            if (const CompoundEntry* stream = tree.child(name)) {
                streams[name] = stream->data;
            }
        }
        const std::string output = dir.path("copy.ppt");
        rewriteAndCopy(input, output, streams);
        const std::string expected = test::dumpTree(expectedOutput(input, streams));
        EXPECT_EQ(test::dumpTree(readCompoundTree(output)), expected);
        expectIndependentReaderSees(output, expected);
        expectUnchanged(before, input);
        ++copied;
    }
    // Keeps the test from passing when the folder holds nothing that could be copied.
    EXPECT_GT(copied, 0) << "no readable .ppt file in " << corpus;
}

}  // namespace
}  // namespace trimora
