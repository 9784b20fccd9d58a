/*
 * Turns error details into one line of technical text: a label with the code in parentheses, then
 * a dash and whatever explanation there is. A pair calls getText on both halves, so nested pairs
 * give nested brackets.
 */
#include "errors/ErrorDetail.h"

#include <cstdio>

#include "errors/HResult.h"
#include "errors/Text.h"

namespace trimora {

std::string ErrnoErrorDetail::getText() const {
    return "errno(" + std::to_string(code) + ") - " + systemErrorText(code);
}

std::string HRESULTErrorDetail::getText() const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    std::string text = "HRESULT(";
    text += hex;
    text += ")";
    // Code 0x80070005 prints as HRESULT(80070005); its low 16 bits, 5, then select the system's
    // message. Other facilities number their errors differently, so no system text is looked up.
    if (hresult::facility(code) == hresult::FACILITY_WIN32) {
        std::string system = systemMessageFor(static_cast<int>(code & 0xFFFFu));
        if (!system.empty()) {
            text += " - " + system;
        }
    }
    if (!context.empty()) {
        text += " - " + context;
    }
    return text;
}

std::string ZlibErrorDetail::getText() const {
    std::string name;
    switch (code) {
        case -6: name = "Z_VERSION_ERROR"; break;
        case -5: name = "Z_BUF_ERROR"; break;
        case -4: name = "Z_MEM_ERROR"; break;
        case -3: name = "Z_DATA_ERROR"; break;
        case -2: name = "Z_STREAM_ERROR"; break;
        default: name = std::to_string(code); break;
    }
    std::string text = "zlib(" + name + ")";
    if (!message.empty()) {
        text += " - " + message;
    }
    return text;
}

std::string DualErrorDetail::getText() const {
    // A null half leaves its side of the comma empty.
    std::string text = "[";
    if (first) {
        text += first->getText();
    }
    text += ",";
    if (second) {
        text += second->getText();
    }
    text += "]";
    return text;
}

}  // namespace trimora
