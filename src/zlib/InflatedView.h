#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "errors/Exception.h"
#include "io/RandomAccessSource.h"

namespace trimora {

// Thrown by InflatedView::readAt once the view has spent its budget of
// inflating again: the reads jump back and forth too much for reading in
// place to pay, and the caller should inflate the data once into a file.
class InflatedViewTooCostly : public IOException {
public:
    InflatedViewTooCostly();
};

struct InflatedViewLimits {
    // Access points lie at least this far apart in the inflated data, and
    // never more than maxPoints + 1 of them are kept (32 KiB each).
    uint64_t minPointSpacing = uint64_t{1} << 20;
    uint64_t maxPoints = 64;
    // Reads are served from a few recently inflated chunks of this size.
    size_t chunkSize = size_t{64} << 10;
    size_t chunkCount = 4;
    // Reads may inflate at most workPerByte times the inflated size plus
    // workAllowance bytes in all.
    uint64_t workPerByte = 8;
    uint64_t workAllowance = uint64_t{16} << 20;
};

// The inflated contents of a zlib stream (RFC 1950), readable at any offset
// without being stored anywhere. Construction inflates the stream once and
// remembers, every so often, where a deflate block begins and the 32 KiB of
// output before it; a read inflates again from the nearest such point at or
// before it (or goes on from where the last read stopped, when that is
// nearer) and keeps the last few chunks it inflated.
class InflatedView : public RandomAccessSource {
public:
    using InputMeter = std::function<void(uint64_t bytes)>;

    // Inflates `compressed` until outputLimit bytes came out, the stream
    // ended, or the compressed bytes ran out; size() is what came out.
    // onInput hears of every piece of compressed data read by this pass and
    // may throw to stop it. Data zlib rejects: IOException with a
    // ZlibErrorDetail; failed reads: the source's exception.
    InflatedView(std::shared_ptr<RandomAccessSource> compressed, uint64_t outputLimit,
                 const InputMeter& onInput = {}, const InflatedViewLimits& limits = {});
    ~InflatedView() override;
    InflatedView(const InflatedView&) = delete;
    InflatedView& operator=(const InflatedView&) = delete;

    uint64_t size() const override;
    // Throws InflatedViewTooCostly past the budget (and on every read after
    // that), IOException when the compressed data fails to read again.
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override;

    // Whether a read ever went past the budget.
    bool isTooCostly() const;
    // Bytes inflated again by reads so far.
    uint64_t reinflated() const;

    // Gives back the index and the cached chunks, for a view that will
    // hardly be read again: any later read inflates again from the start.
    void releaseIndex();

    // Inflates everything once more into a temporary file, which serves
    // every later read: for a caller about to read it all, perhaps in an
    // order that would cost too much in place. The budget no longer applies,
    // and the compressed source is let go. onOutput hears of every piece
    // written and may throw to stop: the file goes, and the view reads in
    // place as before.
    void moveToFile(const InputMeter& onOutput = {});
    bool isInFile() const;
    // Whether all of it fits the cached chunks at once: read in any order,
    // each byte is then inflated once, and a file would gain nothing.
    bool fitsInCache() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace trimora
