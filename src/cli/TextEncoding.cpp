/*
 * Validates UTF-8 and encodes base64, each in one forward pass with no state kept between calls.
 * The validator lets each lead byte decide how many bytes follow and how far the second may range.
 * The encoder turns every three bytes into four digits. Empty input is valid UTF-8 and encodes to
 * an empty string.
 */
#include "cli/TextEncoding.h"

#include <cstdint>

namespace trimora::cli {

bool isUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The range the second byte must fall in, and how many bytes follow
        // the lead (the table of well-formed sequences of Unicode 3.9).
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        size_t following = 0;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; they
        // fail below, as stray continuation bytes do.
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong
            high = lead == 0xED ? 0x9F : 0xBF;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;   // overlong
            high = lead == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i - 1 < following) {
            return false;
        }
        for (size_t k = 1; k <= following; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += following + 1;
    }
    return true;
}

std::string toBase64(std::string_view bytes) {
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t taken = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < taken ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            // Taken bytes fill taken + 1 digits, and padding does the rest: the single byte 0x4D
            // gives the group 0x4D0000, digits 19 and 16, so "TQ==".
            text += k <= taken ? DIGITS[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return text;
}

}  // namespace trimora::cli
