#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ppt/Stream.h"

namespace trimora {

constexpr uint32_t HEADER_TOKEN_PLAIN = 0xE391C05F;
constexpr uint32_t HEADER_TOKEN_ENCRYPTED = 0xF3D1C4DF;

// The "Current User" stream: which kind of file this is (header token) and
// where its newest user edit lies. Rewritten on save with a new offset; every
// other byte is copied through.
class CurrentUser : public Stream {
public:
    explicit CurrentUser(OLEStorage& storage);

    uint32_t getHeaderToken() const { return readLE32At(4); }
    uint32_t getOffsetToCurrentEdit() const { return readLE32At(8); }
    void setOffsetToCurrentEdit(uint32_t offset);
    void save(OLEStorage& output);

private:
    static constexpr uint32_t FIXED_SIZE = 20;
    uint32_t readLE32At(size_t at) const;
    uint16_t getLenUserName() const;

    // size, headerToken, offsetToCurrentEdit, lenUserName, docFileVersion,
    // majorVersion, minorVersion, reserved: as one block.
    std::array<uint8_t, FIXED_SIZE> fixed{};
    std::vector<uint8_t> ansiUserName;
    uint32_t relVersion = 0;
    std::vector<uint8_t> unicodeUserName;
    std::array<uint8_t, 8> header{};
};

}  // namespace trimora
