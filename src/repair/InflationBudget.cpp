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
    if (bytes > limit || spent > limit - bytes) {
        throw InflationRefused(limit);
    }
    spent += bytes;
}

std::string sizeText(uint64_t bytes) {
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    long double value = static_cast<long double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1Lf %s", value, UNITS[unit]);
    return text;
}

}  // namespace trimora
