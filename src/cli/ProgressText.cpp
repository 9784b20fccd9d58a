#include "cli/ProgressText.h"

#include <algorithm>
#include <cstdio>

namespace trimora::cli {

namespace {

const char* const ELLIPSIS = "...";

int percentOf(uint64_t done, uint64_t total) {
    if (total == 0) {
        return 0;
    }
    const long double fraction = static_cast<long double>(std::min(done, total)) / static_cast<long double>(total);
    return static_cast<int>(fraction * 100);
}

// Cuts the start of text to at most limit bytes, at a character boundary.
std::string keepEnd(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    const size_t ellipsis = std::char_traits<char>::length(ELLIPSIS);
    if (limit <= ellipsis) {
        return std::string(ELLIPSIS).substr(0, limit);
    }
    size_t start = text.size() - (limit - ellipsis);
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return ELLIPSIS + text.substr(start);
}

}  // namespace

std::string sizeText(uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    long double value = static_cast<long double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1Lf %s", value, UNITS[unit]);
    return text;
}

std::string progressText(const std::string& path, uint64_t done, uint64_t total, uint64_t size, int width) {
    std::string shown = path;
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    const std::string tail =
        ": " + std::to_string(percentOf(done, total)) + "%" + (size > 0 ? " of " + sizeText(size) : std::string());
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
    if (room <= tail.size()) {
        return keepEnd(shown + tail, room);
    }
    return keepEnd(shown, room - tail.size()) + tail;
}

}  // namespace trimora::cli
