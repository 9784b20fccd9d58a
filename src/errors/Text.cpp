#include "errors/Text.h"

#include <cstring>

namespace trimora {

std::string widen(const char* narrow) {
    return narrow ? std::string(narrow) : std::string();
}

namespace {
// strerror_r comes in two flavours; overloads pick whichever the C library has.
[[maybe_unused]] const char* pickText(int result, const char* buffer) {
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* pickText(const char* result, const char*) { return result ? result : ""; }
}  // namespace

std::string systemErrorText(int error) {
    char buffer[256] = {0};
    return widen(pickText(strerror_r(error, buffer, sizeof buffer), buffer));
}

std::string systemMessageFor(int error) {
    // The C library's fallback for numbers it does not know is no message.
    // Asked by name, not by the text, which is in the user's language.
    if (::strerrorname_np(error) == nullptr) {
        return {};
    }
    return systemErrorText(error);
}

}  // namespace trimora
