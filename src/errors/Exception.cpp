/*
 * Composes an exception's message when asked, from its description and optional detail.
 */
#include "errors/Exception.h"

namespace trimora {

std::string Exception::getMessage() const {
    std::string message = getDescription();
    if (detail) {
        message += " [";
        message += detail->getText();
        message += "]";
    }
    return message;
}

const char* Exception::what() const noexcept {
    try {
        // Stored in the object, so the returned pointer outlives this call.
        whatText = getMessage();
        return whatText.c_str();
    } catch (...) {
        return "trimora::Exception";
    }
}

}  // namespace trimora
