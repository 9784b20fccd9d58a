/*
 * Sets a default inflation limit from the file size and counts claims against it, refusing one
 * that would pass it.
 */
#include "repair/InflationBudget.h"

#include <cstdio>

namespace trimora {

namespace {
constexpr uint64_t PER_FILE_BYTE = 64;
constexpr uint64_t ALLOWANCE = uint64_t{1} << 30;
}  // namespace

InflationRefused::InflationRefused(uint64_t limit)
    : std::runtime_error("embedded objects inflate past " + sizeText(limit)), limit(limit) {}

uint64_t InflationBudget::forFileSize(uint64_t fileSize) {
    // Dividing first keeps the multiplication and sum below from wrapping.
    if (fileSize > (UNLIMITED - ALLOWANCE) / PER_FILE_BYTE) {
        return UNLIMITED;
    }
    return fileSize * PER_FILE_BYTE + ALLOWANCE;
}

void InflationBudget::claim(uint64_t bytes) {
    if (limit == UNLIMITED) {
        spent = bytes > UNLIMITED - spent ? UNLIMITED : spent + bytes;
        return;
    }
    // The first test keeps limit - bytes from wrapping. With limit 100 and 70 spent, 30 passes and
    // 31 throws.
    if (bytes > limit || spent > limit - bytes) {
        throw InflationRefused(limit);
    }
    spent += bytes;
}

}  // namespace trimora
