#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>

#include "errors/Exception.h"
#include "io/TempFile.h"

#include "repair/RepairSupport.h"

namespace trimora {
// Readable failures.
void PrintTo(const RepairedShape& shape, std::ostream* os) {
    *os << "{[";
    for (int position : shape.embedding) *os << position << ' ';
    *os << "] '" << shape.slide << "' " << shape.shapeId << '}';
}
}  // namespace trimora

namespace trimora::test {
namespace {

DeckContents contents(int flattened, std::vector<Bytes> embedded = {}) {
    DeckContents c;
    c.flattened = flattened;
    c.plain = 1;
    c.embedded = std::move(embedded);
    return c;
}

// Watches folders for any file being created, for as long as it lives.
class CreationWatch {
public:
    explicit CreationWatch(const std::vector<std::string>& folders) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string& folder : folders) {
            EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
        }
    }
    ~CreationWatch() { ::close(fd); }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;
    bool sawCreation() const {
        char buffer[4096];
        return ::read(fd, buffer, sizeof buffer) > 0;
    }

private:
    int fd;
};

// Points TMPDIR, while it lives, at a folder in which no one (not even
// root) can create a file, named or unnamed: a temporary file fails the run.
class UnwritableTemporaryFolder {
public:
    UnwritableTemporaryFolder() {
        if (const char* old = std::getenv("TMPDIR")) saved = old;
        ::setenv("TMPDIR", "/proc/self/fdinfo", 1);
    }
    ~UnwritableTemporaryFolder() {
        if (saved) {
            ::setenv("TMPDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    UnwritableTemporaryFolder(const UnwritableTemporaryFolder&) = delete;
    UnwritableTemporaryFolder& operator=(const UnwritableTemporaryFolder&) = delete;

private:
    std::optional<std::string> saved;
};

TEST(SelectiveRewrite, TemporaryFilesCannotBeCreatedInTheUnwritableFolder) {
    UnwritableTemporaryFolder unwritable;
    EXPECT_THROW(TempFile(), TempFileCreationException);
}

// Top holds B1 (clean, holding clean C1) and B2 (clean, holding C2 with a
// flattened shape): only B2 and C2 are rewritten; B1 keeps its stored bytes.
TEST(SelectiveRewrite, OnlyTheChainToARepairedDeckIsRewritten) {
    ScratchDir scratch;
    Bytes c1 = deckBytes(contents(0));
    Bytes c2 = deckBytes(contents(1));
    Bytes b1 = deckBytes(contents(0, {c1}));
    Bytes b2 = deckBytes(contents(0, {c2}));
    const std::string input = scratch.file("top.ppt");
    deck(contents(0, {b1, b2})).write(input);
    const std::string output = scratch.file("out.ppt");
    const Outcome outcome = runFix(input, output);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(outcome.message, "Successfully fixed 1 flattened embedded objects.");

    const auto before = storageRecords(readBack(input));
    const auto after = storageRecords(readBack(output));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].verInst, before[0].verInst);
    EXPECT_EQ(after[0].body, before[0].body) << "untouched sibling keeps its stored bytes";
    EXPECT_NE(after[1].body, before[1].body) << "the parent of the repaired deck is rewritten";

    // Inside B2: C2 is rewritten with its shape repaired.
    const std::string level1 = scratch.file("b2.ppt");
    unpackStorage(after[1], level1);
    const ReadBack b2Read = readBack(level1);
    const auto c2Records = storageRecords(b2Read);
    ASSERT_EQ(c2Records.size(), 1u);
    const std::string level2 = scratch.file("c2.ppt");
    unpackStorage(c2Records[0], level2);
    const auto flags = readBack(level2).allShapeFlags();
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 0xA10u), 0) << "the flattened shape lost its flag";
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

// A clean deck, checked or repaired in place, creates no file at all: not in
// the temporary folder, not beside the deck, not even for the presentations
// embedded in it.
TEST(SelectiveRewrite, CleanDeckWritesNothing) {
    for (const bool withEmbedded : {false, true}) {
        for (const auto mode : {FixRequest::Write::Never, FixRequest::Write::WhenRepaired}) {
            SCOPED_TRACE(std::to_string(withEmbedded) + " " + std::to_string(static_cast<int>(mode)));
            ScratchDir scratch;
            const std::string folder = scratch.file("decks");
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            const std::string input = folder + "/clean.ppt";
            deck(withEmbedded ? contents(0, {deckBytes(contents(0, {deckBytes(contents(0))}))}) : contents(0))
                .write(input);
            const Bytes original = readFileBytes(input);
            bool outputMade = false;
            FixRequest request;
            request.input = input;
            request.write = mode;
            request.makeOutput = [&] {
                outputMade = true;
                return scratch.file("out.ppt");
            };
            FixFile fixer;
            std::string message;
            int code = 0;
            {
                CreationWatch watch({scratch.path(), folder});
                UnwritableTemporaryFolder unwritable;
                code = fixer.fix(request, message);
                EXPECT_FALSE(watch.sawCreation());
            }
            EXPECT_EQ(code, 1) << message;
            EXPECT_EQ(message, "No problems found.");
            EXPECT_FALSE(outputMade);
            EXPECT_EQ(readFileBytes(input), original);
        }
    }
}

// Every level is opened and counted without a temporary file: one would
// fail to be created, and its presentation would go uncounted.
TEST(SelectiveRewrite, CheckingCountsEveryLevelWithoutWriting) {
    ScratchDir scratch;
    const std::string input = scratch.file("deck.ppt");
    deck(contents(2, {deckBytes(contents(1, {deckBytes(contents(3))}))})).write(input);
    FixRequest request;
    request.input = input;
    request.write = FixRequest::Write::Never;
    request.makeOutput = [] () -> std::string { throw std::logic_error("nothing may be written"); };
    FixFile fixer;
    std::string message;
    UnwritableTemporaryFolder unwritable;
    EXPECT_EQ(fixer.fix(request, message), 0) << message;
    EXPECT_EQ(fixer.getCount(), 6);
}

// Each repaired shape is reported with its place: slide, master, and the
// chain of embedded presentations that leads to it.
TEST(SelectiveRewrite, RepairedShapesAreReportedWithTheirPlace) {
    ScratchDir scratch;
    DeckContents top = contents(1);
    top.flattenedOnSlide2 = 1;
    top.flattenedOnMaster = 1;
    DeckContents innermost = contents(1);
    top.embedded = {deckBytes(contents(0)), deckBytes(contents(0, {deckBytes(innermost)}))};
    const std::string input = scratch.file("deck.ppt");
    deck(top).write(input);
    FixRequest request;
    request.input = input;
    request.write = FixRequest::Write::Never;
    FixFile fixer;
    std::string message;
    ASSERT_EQ(fixer.fix(request, message), 0) << message;
    std::vector<RepairedShape> expected = {
        {{2, 1}, "", 1025},
        {{}, "1", 1025},
        {{}, "2", 1027},
        {{}, "master", 1028},
    };
    EXPECT_EQ(fixer.getShapes(), expected);
}

TEST(SelectiveRewrite, ProgressClimbsToTheEndAndTheStopFlagStopsTheRepair) {
    ScratchDir scratch;
    const std::string input = scratch.file("deck.ppt");
    deck(contents(1, {deckBytes(contents(1, {deckBytes(contents(1))}))})).write(input);
    const Bytes original = readFileBytes(input);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    FixRequest request;
    request.input = input;
    request.write = FixRequest::Write::Always;
    request.makeOutput = [&] { return scratch.file("out.ppt"); };
    request.onProgress = [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); };
    FixFile fixer;
    std::string message;
    ASSERT_EQ(fixer.fix(request, message), 0) << message;
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].first, seen[i - 1].first);
        EXPECT_EQ(seen[i].second, seen[0].second);
    }
    EXPECT_EQ(seen.back().first, seen.back().second);

    // Stopped from the first report on: outcome 2, the input as it was, nothing left.
    std::atomic<bool> stop{false};
    request.stop = &stop;
    request.onProgress = [&](uint64_t, uint64_t) { stop = true; };
    request.makeOutput = [&] { return scratch.file("stopped.ppt"); };
    EXPECT_EQ(fixer.fix(request, message), 2);
    EXPECT_EQ(message, "The repair was stopped before it finished. Your file has not been modified.");
    EXPECT_EQ(readFileBytes(input), original);
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

// Skipping over big records is free and inflating is the work: the fraction
// must move in small steps through decks whose weight sits in embedded
// presentations, not leap as their records are passed over.
TEST(SelectiveRewrite, ProgressMovesInSmallStepsThroughBigEmbeddedPresentations) {
    ScratchDir scratch;
    std::mt19937 random(7);
    auto picture = [&] {
        Bytes bytes(1 << 20);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        return bytes;
    };
    DeckContents top = contents(1);
    for (int i = 0; i < 3; ++i) {
        DeckContents inner = contents(1);
        inner.streams = {{"Pictures", picture()}};
        top.embedded.push_back(deckBytes(inner));
    }
    const std::string input = scratch.file("deck.ppt");
    deck(top).write(input);
    for (const FixRequest::Write write : {FixRequest::Write::Never, FixRequest::Write::Always}) {
        SCOPED_TRACE(write == FixRequest::Write::Never ? "checking" : "writing");
        std::vector<uint64_t> fractions{0};
        uint64_t scale = 0;
        FixRequest request;
        request.input = input;
        request.write = write;
        request.makeOutput = [&] { return scratch.file("out.ppt"); };
        request.onProgress = [&](uint64_t done, uint64_t total) {
            fractions.push_back(done);
            scale = total;
        };
        FixFile fixer;
        std::string message;
        ASSERT_EQ(fixer.fix(request, message), 0) << message;
        ASSERT_GT(scale, 0u);
        fractions.pop_back();  // the end is reported whatever the estimate said
        for (size_t i = 1; i < fractions.size(); ++i) {
            EXPECT_LE(fractions[i] - fractions[i - 1], scale / 10) << "report " << i << " of " << fractions.size();
        }
        EXPECT_GE(fractions.size(), 20u);
    }
}

}  // namespace
}  // namespace trimora::test
