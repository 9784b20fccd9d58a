#pragma once

#include <string>

namespace trimora {

// Narrow library texts (strerror, zlib) into the program's text type.
// Text is UTF-8 here and the texts concerned are ASCII, so bytes pass unchanged;
// an absent text gives an empty one.
std::string widen(const char* narrow);

// The system's message for an operating-system error number (thread-safe).
std::string systemErrorText(int error);

// The same, but empty for numbers the system has no message for (as a
// message table lookup would fail for them).
std::string systemMessageFor(int error);

}  // namespace trimora
