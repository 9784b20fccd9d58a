/*
 * Checks compound file element names in UTF-16 code units, because the length limit and the
 * case-insensitive match both count units, not bytes. Comparison and validation share one
 * conversion, whose null result marks a name that is not valid UTF-8; the comparison then falls
 * back to exact bytes, while validation refuses the name.
 */
#include "storage/ElementNames.h"

#include <glib.h>

#include <memory>

namespace trimora::storage_detail {

namespace {

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// UTF-16 code units of a UTF-8 name, or nothing when it is not valid UTF-8.
std::unique_ptr<gunichar2, GFree> toUtf16(const std::string& name, glong& length) {
    length = 0;
    return std::unique_ptr<gunichar2, GFree>(
        g_utf8_to_utf16(name.data(), static_cast<glong>(name.size()), nullptr, &length, nullptr));
}

bool isSurrogate(gunichar2 unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// g_unichar_toupper expects a whole code point, so each half of a surrogate pair passes through
// unchanged: characters above U+FFFF match only when identical.
gunichar upper(gunichar2 unit) { return isSurrogate(unit) ? unit : g_unichar_toupper(unit); }

}  // namespace

bool elementNamesEqual(const std::string& a, const std::string& b) {
    glong lengthA = 0;
    glong lengthB = 0;
    auto unitsA = toUtf16(a, lengthA);
    auto unitsB = toUtf16(b, lengthB);
    if (!unitsA || !unitsB) {
        return a == b;
    }
    if (lengthA != lengthB) {
        return false;
    }
    for (glong i = 0; i < lengthA; ++i) {
        if (upper(unitsA.get()[i]) != upper(unitsB.get()[i])) {
            return false;
        }
    }
    return true;
}

bool isValidElementName(const std::string& name) {
    glong length = 0;
    auto units = toUtf16(name, length);
    if (!units || length < 1 || length > 31) {
        return false;
    }
    return name.find_first_of("/\\:!") == std::string::npos;
}

}  // namespace trimora::storage_detail
