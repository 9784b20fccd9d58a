/*
 * Trims Unicode white space from text and splits, completes or resolves path strings. For
 * trimming, the helpers find where a UTF-8 character starts and decode it, and the byte length
 * they return tells trimWhiteSpace how far to move each end. The path functions share no state;
 * the two that ask the system give back the path they were given when it has no answer.
 */
#include "files/PathText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace trimora {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

// Decodes the UTF-8 sequence that starts at text[pos] and takes exactly
// `length` bytes; returns -1 for anything malformed.
int32_t decode(const std::string& text, size_t pos, size_t length) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    size_t expected = 0;
    int32_t value = 0;
    if (lead < 0x80u) {
        expected = 1;
        value = lead;
    } else if ((lead & 0xE0u) == 0xC0u) {
        expected = 2;
        value = lead & 0x1Fu;
    } else if ((lead & 0xF0u) == 0xE0u) {
        expected = 3;
        value = lead & 0x0Fu;
    } else if ((lead & 0xF8u) == 0xF0u) {
        expected = 4;
        value = lead & 0x07u;
    } else {
        return -1;
    }
    if (expected != length) {
        return -1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) {
            return -1;
        }
        value = (value << 6) | (byte(i) & 0x3Fu);
    }
    return value;
}

// The no-break spaces 0xA0, 0x2007 and 0x202F are left out on purpose. The -1 that decode gives
// for malformed bytes matches no range, so such bytes stop the trimming.
bool isWhiteSpace(int32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x1680 || (c >= 0x2000 && c <= 0x2006) ||
           (c >= 0x2008 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character starting at pos, or 0.
size_t whiteSpaceAt(const std::string& text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const size_t length = lead < 0x80u ? 1 : (lead & 0xE0u) == 0xC0u ? 2 : (lead & 0xF0u) == 0xE0u ? 3 : 4;
    // Without this test decode would read past the end of a text cut off inside a character.
    if (pos + length > text.size()) {
        return 0;
    }
    return isWhiteSpace(decode(text, pos, length)) ? length : 0;
}

// Length in bytes of the white-space character ending just before end, or 0.
size_t whiteSpaceBefore(const std::string& text, size_t end) {
    size_t start = end - 1;
    // Steps back over at most three continuation bytes to the lead byte. For E3 80 80 (U+3000)
    // with end at 5, start goes from 4 to 3 to 2. The caller must pass an end above 0.
    while (start > 0 && end - start < 4 && isContinuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    return isWhiteSpace(decode(text, start, end - start)) ? end - start : 0;
}

}  // namespace

std::string trimWhiteSpace(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        const size_t length = whiteSpaceAt(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    while (end > begin) {
        const size_t length = whiteSpaceBefore(text, end);
        // The second test keeps the step back from reaching into bytes already trimmed from the
        // front.
        if (length == 0 || end - length < begin) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string fileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/deck" the slash is at 0 and substr would give an empty text, so the root is named
    // outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
    return current ? std::string(current.get()) + "/" + path : path;
}

std::string resolveLinks(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

}  // namespace trimora
