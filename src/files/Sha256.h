#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace trimora {

// SHA-256 (FIPS 180-4), fed in pieces of any size. A small one of our own:
// the journal needs a digest, and no crypto library is a dependency.
class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    void update(const void* data, size_t size);
    // The digest of everything fed; the object is spent afterwards.
    Digest finish();

    static Digest of(const std::string& text);
    static std::string toHex(const Digest& digest);

private:
    void compress(const uint8_t* block);

    std::array<uint32_t, 8> state;
    std::array<uint8_t, 64> pending{};
    size_t pendingSize = 0;
    uint64_t totalBytes = 0;
};

}  // namespace trimora
