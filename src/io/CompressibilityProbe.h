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

    // Below this size an estimate says too little; such blocks count as compressible.
    static constexpr size_t MIN_SIZE = 4096;
    static constexpr double SAVING_LIMIT = 0.003;

private:
    std::vector<uint32_t> recentPosition;  // by hash of four bytes
};

}  // namespace trimora
