#pragma once

#include <cstdint>

namespace trimora::hresult {

// Storage codes keep the values the file format's reference implementation uses.
constexpr uint32_t STG_E_SHAREVIOLATION = 0x80030020;
constexpr uint32_t STG_E_LOCKVIOLATION = 0x80030021;
constexpr uint32_t STG_E_FILEALREADYEXISTS = 0x80030050;
constexpr uint32_t STG_E_DOCFILECORRUPT = 0x80030109;

constexpr uint32_t FACILITY_WIN32 = 7;

// An operating-system error number as a facility-7 code, so its text is shown.
constexpr uint32_t fromErrno(int error) {
    return error > 0 ? 0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu)
                     : static_cast<uint32_t>(error);
}

constexpr uint32_t facility(uint32_t code) { return (code >> 16) & 0x1FFFu; }

}  // namespace trimora::hresult
