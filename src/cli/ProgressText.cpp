#include "cli/ProgressText.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "errors/Translation.h"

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

// The character that starts at text[at] and its length in bytes; a byte
// that starts no well-formed UTF-8 sequence is a character of its own.
char32_t decodeAt(const std::string& text, size_t at, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) {
        length = 1;
        return lead;
    }
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return lead;
        }
        c = (c << 6) | (next & 0x3F);
    }
    return c;
}

// Columns the character takes on a terminal: two for wide (East Asian)
// characters, none for combining marks; one when the locale cannot say.
int columnsOf(char32_t c) {
    const int width = ::wcwidth(static_cast<wchar_t>(c));
    return width < 0 ? 1 : width;
}

// Cuts the start of text to at most limit columns, at a character boundary.
std::string keepEnd(const std::string& text, size_t limit) {
    if (displayColumns(text) <= limit) {
        return text;
    }
    const size_t ellipsis = std::char_traits<char>::length(ELLIPSIS);
    if (limit <= ellipsis) {
        return std::string(ELLIPSIS).substr(0, limit);
    }
    // Whole characters from the end while they fit beside the ellipsis.
    std::vector<size_t> starts;
    for (size_t at = 0, length = 0; at < text.size(); at += length) {
        decodeAt(text, at, length);
        starts.push_back(at);
    }
    size_t used = 0;
    size_t start = text.size();
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        size_t length = 0;
        const size_t columns = static_cast<size_t>(columnsOf(decodeAt(text, *it, length)));
        if (used + columns > limit - ellipsis) {
            break;
        }
        used += columns;
        start = *it;
    }
    return ELLIPSIS + text.substr(start);
}

}  // namespace

size_t displayColumns(const std::string& text) {
    size_t columns = 0;
    for (size_t at = 0, length = 0; at < text.size(); at += length) {
        columns += static_cast<size_t>(columnsOf(decodeAt(text, at, length)));
    }
    return columns;
}

std::string sizeText(uint64_t bytes) {
    if (bytes < 1024) {
        const auto count = static_cast<unsigned long>(bytes);
        // TRANSLATORS: English keeps "bytes" for every count.
        return printed(translatePlural("%s bytes", "%s bytes", count), {std::to_string(count)});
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
    const int percent = percentOf(done, total);
    // TRANSLATORS: follows a file's name on the progress line: "deck.ppt: 45%"
    // or, with %2$s its size, "deck.ppt: 45% of 120.3 MiB".
    const std::string tail = size > 0 ? printed(_(": %1$s%% of %2$s"), {std::to_string(percent), sizeText(size)})
                                      : printed(_(": %s%%"), {std::to_string(percent)});
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
    const size_t tailColumns = displayColumns(tail);
    if (room <= tailColumns) {
        return keepEnd(shown + tail, room);
    }
    return keepEnd(shown, room - tailColumns) + tail;
}

}  // namespace trimora::cli
