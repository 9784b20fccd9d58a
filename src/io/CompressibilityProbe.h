#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trimora {

// Tells cheaply whether deflate could gain anything worth its time on a
// block: pictures, archives and compressed streams are better stored as
// they are. The estimate counts what Huffman codes of the byte histogram
// would save plus what repeated strings within deflate's window would save,
// and errs on the side of "compressible". About a copy's cost per byte.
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

private:
    // Bits that repeats within deflate's window would save, found greedily
    // with one candidate per hash, searched from every stride-th position;
    // stops counting at `enough`.
    uint64_t repeatSaving(const uint8_t* data, size_t size, size_t stride, uint64_t enough);

    std::vector<uint32_t> recentPosition;  // by hash of four bytes
    uint32_t nextBase = 0;                 // running position of the next block
};

}  // namespace trimora
