/*
 * Parses the text in one pass: from_chars takes the leading digits, what follows them is the unit,
 * and bytes is written only when the whole text is accepted.
 */
#include "cli/SizeOption.h"

#include <cctype>
#include <charconv>
#include <string>

namespace trimora::cli {

namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

bool parseSize(std::string_view text, uint64_t& bytes) {
    if (lowered(text) == "unlimited") {
        bytes = UINT64_MAX;
        return true;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value == 0) {
        return false;
    }
    const std::string suffix = lowered(std::string_view(end, static_cast<size_t>(text.data() + text.size() - end)));
    static const char UNITS[] = "kmgt";
    int shift = 0;
    if (!suffix.empty()) {
        const std::string rest = suffix.substr(1);
        const std::string::size_type unit = std::string_view(UNITS).find(suffix[0]);
        if (unit == std::string::npos || (!rest.empty() && rest != "ib" && rest != "b")) {
            return false;
        }
        // The position in UNITS gives the power of 1024: "m" is at 1, so the shift is 20 and
        // "2MiB" becomes 2097152.
        shift = 10 * static_cast<int>(unit + 1);
    }
    // Tested before shifting, since lost high bits would go unnoticed: with T, 16777215 is the
    // largest value that passes.
    if (value > (UINT64_MAX >> shift)) {
        return false;
    }
    bytes = value << shift;
    return true;
}

}  // namespace trimora::cli
