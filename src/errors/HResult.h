#pragma once

#include <cstdint>

namespace trimora::hresult {

// Storage codes keep the values the file format's reference implementation uses.
constexpr uint32_t STG_E_SHAREVIOLATION = 0x80030020;
constexpr uint32_t STG_E_LOCKVIOLATION = 0x80030021;
constexpr uint32_t STG_E_FILEALREADYEXISTS = 0x80030050;
constexpr uint32_t STG_E_DOCFILECORRUPT = 0x80030109;
constexpr uint32_t STG_E_INVALIDFUNCTION = 0x80030001;
constexpr uint32_t STG_E_INVALIDHANDLE = 0x80030006;
constexpr uint32_t STG_E_WRITEFAULT = 0x8003001D;
constexpr uint32_t STG_E_READFAULT = 0x8003001E;
constexpr uint32_t STG_E_REVERTED = 0x80030102;
constexpr uint32_t STG_E_DOCFILETOOLARGE = 0x80030111;

constexpr uint32_t FACILITY_WIN32 = 7;

// An operating-system error number as a facility-7 code, so its text is shown.
constexpr uint32_t fromErrno(int error) {
    return error > 0 ? 0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu)
                     : static_cast<uint32_t>(error);
}

constexpr uint32_t facility(uint32_t code) { return (code >> 16) & 0x1FFFu; }

}  // namespace trimora::hresult
