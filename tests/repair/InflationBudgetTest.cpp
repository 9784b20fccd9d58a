#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <sys/stat.h>

#include "ppt/PowerPointPresentation.h"
#include "repair/EmbeddedPPT.h"
#include "repair/InflationBudget.h"
#include "repair/RepairSupport.h"
#include "repair/WorkMeter.h"

namespace trimora::test {
namespace {

constexpr uint32_t MiB = 1u << 20;

// `size` zero bytes, zlib-compressed, without holding them in memory.
Bytes deflatedZeros(uint64_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    const Bytes zeros(MiB, 0);
    Bytes out;
    Bytes piece(64 * 1024);
    for (uint64_t left = size;;) {
        const uInt now = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        left -= now;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = now;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            status = deflate(&z, flush);
            out.insert(out.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// An embedded storage that honestly declares and inflates to `size` bytes.
Rec honestStorage(uint32_t size) {
    Bytes body = le32(size);
    const Bytes packed = deflatedZeros(size);
    body.insert(body.end(), packed.begin(), packed.end());
    return Rec::atom(0x1011, body, 0, 1);
}

DeckContents flattened(int n, std::vector<Bytes> embedded = {}) {
    DeckContents c;
    c.flattened = n;
    c.embedded = std::move(embedded);
    return c;
}

// A deck of a few hundred KiB whose one embedded presentation holds 16
// storages of 256 MiB each: 4 GiB to inflate, each storage true to its size.
const Bytes& nestedBomb() {
    static const Bytes nested = [] {
        DeckContents inner = flattened(1);
        inner.rawStorages = std::vector<Rec>(16, honestStorage(256 * MiB));
        return deckBytes(inner);
    }();
    return nested;
}

struct Counted : CountingProgress {
    void workDone(uint64_t bytes) override { done += bytes; }
    uint64_t done = 0;
};

TEST(InflationBudget, ManyHonestStoragesPastTheBudgetAreRefusedBeforeAnyIsInflated) {
    ScratchDir scratch;
    const std::string input = scratch.file("bomb.ppt");
    deck(flattened(1, {nestedBomb()})).write(input);
    const Bytes original = readFileBytes(input);
    ASSERT_LT(original.size(), 1u * MiB);

    const std::string output = scratch.file("out.ppt");
    const Outcome outcome = runFix(input, output);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.message,
              "The embedded objects of this file would inflate to more than 1.0 GiB, more than a file of its size "
              "may. Your file has not been modified. If you trust it, raise the limit with --max-inflate SIZE (or "
              "--max-inflate unlimited).");
    EXPECT_EQ(readFileBytes(input), original);
    struct stat info {};
    EXPECT_NE(::stat(output.c_str(), &info), 0) << "nothing written";
    EXPECT_TRUE(scratch.temporaryFiles().empty());

    // Only the embedded presentation itself was read: the level below is
    // refused as a whole, before the first of its storages is inflated.
    Counted progress;
    std::vector<RepairedShape> shapes;
    EmbeddedWork work(progress, shapes);
    InflationBudget budget(InflationBudget::forFileSize(original.size()));
    work.budget = &budget;
    PowerPointPresentation presentation(input, scratch.file("unused.ppt"));
    EXPECT_THROW(findEmbeddedObjects(presentation, work), InflationRefused);
    EXPECT_LT(progress.done, original.size());
    EXPECT_EQ(progress.count, 0);
}

// Let past the budget, the same file still stops when asked: inside the
// inflation of its storages (not taken for a damaged object there), and
// through the stop flag of a whole repair.
TEST(InflationBudget, AFileLetPastTheBudgetStillStopsWhenAsked) {
    ScratchDir scratch;
    const std::string input = scratch.file("bomb.ppt");
    deck(flattened(1, {nestedBomb()})).write(input);
    const uint64_t fileSize = readFileBytes(input).size();
    {
        // Past the file's own bytes, only the storages are being inflated.
        struct StopsInside : Counted {
            explicit StopsInside(uint64_t after) : after(after) {}
            void workDone(uint64_t bytes) override {
                Counted::workDone(bytes);
                if (done > after) throw RepairStopped();
            }
            uint64_t after;
        } progress(fileSize);
        std::vector<RepairedShape> shapes;
        EmbeddedWork work(progress, shapes);
        PowerPointPresentation presentation(input, scratch.file("unused.ppt"));
        EXPECT_THROW(findEmbeddedObjects(presentation, work), RepairStopped);
    }
    std::atomic<bool> stop{false};
    FixRequest request;
    request.input = input;
    request.makeOutput = [&] { return scratch.file("out.ppt"); };
    request.maxInflate = InflationBudget::UNLIMITED;
    request.stop = &stop;
    request.onProgress = [&](uint64_t, uint64_t) { stop = true; };
    FixFile fixer;
    std::string message;
    EXPECT_EQ(fixer.fix(request, message), 2);
    EXPECT_EQ(message, "The repair was stopped before it finished. Your file has not been modified.");
    EXPECT_TRUE(scratch.temporaryFiles().empty());
}

// The budget counts every level: an embedded presentation's own storages
// come on top of its size. Limits given are absolute.
TEST(InflationBudget, TheLimitGivenCountsEveryLevel) {
    ScratchDir scratch;
    const Bytes innermost = deckBytes(flattened(1));
    const Bytes middle = deckBytes(flattened(1, {innermost}));
    const std::string input = scratch.file("nested.ppt");
    deck(flattened(1, {middle})).write(input);
    const uint64_t both = middle.size() + innermost.size();
    const std::string fixed = "Successfully fixed 3 flattened embedded objects.";
    const std::string refused = "The embedded objects of this file would inflate to more than ";
    struct Case {
        uint64_t limit;
        bool passes;
    };
    for (const Case& c : {Case{middle.size(), false}, Case{both - 1, false}, Case{both, true},
                          Case{InflationBudget::UNLIMITED, true}}) {
        SCOPED_TRACE(c.limit);
        FixRequest request;
        request.input = input;
        request.makeOutput = [&] { return scratch.file("out.ppt"); };
        request.write = FixRequest::Write::Never;
        request.maxInflate = c.limit;
        FixFile fixer;
        std::string message;
        const int code = fixer.fix(request, message);
        EXPECT_EQ(code, c.passes ? 0 : 2);
        if (c.passes) {
            EXPECT_EQ(message, fixed);
        } else {
            EXPECT_EQ(message.rfind(refused, 0), 0u) << message;
            EXPECT_NE(message.find(", the limit set."), std::string::npos) << message;
        }
    }
}

TEST(InflationBudget, SizesReadAsPeopleWriteThem) {
    EXPECT_EQ(sizeText(512), "512 B");
    EXPECT_EQ(sizeText(64 * 1024), "64.0 KiB");
    EXPECT_EQ(sizeText(InflationBudget::forFileSize(512 * 1024)), "1.0 GiB");
    EXPECT_EQ(sizeText(InflationBudget::forFileSize(uint64_t{100} << 20)), "7.2 GiB");
    EXPECT_EQ(InflationBudget::forFileSize(UINT64_MAX / 2), InflationBudget::UNLIMITED);
}

}  // namespace
}  // namespace trimora::test
