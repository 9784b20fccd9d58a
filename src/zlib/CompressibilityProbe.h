#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trimora {

// Tells cheaply whether deflate could gain anything worth its time on a
// block: pictures, archives and compressed streams are better stored as
// they are. The estimate counts what Huffman codes of the byte histogram
// would save plus what repeated strings within deflate's window would save,
// and errs on the side of "compressible".
//
// A quick look settles most blocks at a fraction of a copy's cost per byte:
// the histogram of evenly spread samples, and repeats found from anchors
// (the places of two byte values, which the C library finds at memory
// speed). Only a block that it cannot call hopeless gets the close look at
// every byte, so a block is stored on the quick look's word alone only when
// nothing in its samples and no repeat it found gave hope.
class CompressibilityProbe {
public:
    CompressibilityProbe();

    // True when deflate would save less than SAVING_LIMIT of these bytes.
    bool isIncompressible(const uint8_t* data, size_t size);

    // Blocks outside these sizes count as compressible: below, an estimate
    // says too little; above, the probe's counters would not do.
    static constexpr size_t MIN_SIZE = 4096;
    static constexpr size_t MAX_SIZE = size_t{1} << 30;
    static constexpr double SAVING_LIMIT = 0.003;

    // Blocks from this size on get the quick look first.
    static constexpr size_t QUICK_LOOK_MIN_SIZE = 64 * 1024;

private:
    bool closeLookFindsNothing(const uint8_t* data, size_t size, uint64_t budget);
    // Bits that the quick look expects deflate to save, from the samples'
    // histogram and the repeats at anchors; stops counting at `enough`.
    uint64_t quickLookSaving(const uint8_t* data, size_t size, uint64_t enough);
    // Bits that repeats within deflate's window would save, found greedily
    // with one candidate per hash, searched from every stride-th position;
    // stops counting at `enough`.
    uint64_t repeatSaving(const uint8_t* data, size_t size, size_t stride, uint64_t enough);

    std::vector<uint32_t> recentPosition;  // by hash of four bytes
    std::vector<uint32_t> recentAnchor;    // by hash of the four bytes at an anchor
    uint32_t nextBase = 0;                 // running position of the next block
};

}  // namespace trimora
