/*
 * Formats a byte count with one decimal, dividing by 1024 until it fits a binary unit.
 */
#include "io/SizeText.h"

#include <cstdio>

namespace trimora {

std::string sizeText(uint64_t bytes) {
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    // This first division makes unit 0 KiB: 1572864 becomes 1536, then 1.5 MiB.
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
