#pragma once

#include <string>
#include <string_view>

namespace trimora::cli {

// True when text is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF. JSON
// output keeps such text as it is and replaces anything else.
bool isUtf8(std::string_view text);

// The bytes in standard base64 (RFC 4648, with '=' padding).
std::string toBase64(std::string_view bytes);

}  // namespace trimora::cli
