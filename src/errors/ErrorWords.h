#pragma once

#include <string>

namespace trimora {

// What an operating-system error number means for someone repairing a file
// on a disk, a stick or a share, as one sentence ending in "(error N)". The
// numbers a user meets there have sentences of their own; any other gets
// the system's text.
std::string errorInWords(int error);

// Whether the number has a sentence of its own (and its message is better
// told by errorInWords than by an exception's technical detail).
bool hasWordsFor(int error);

class Exception;
class ErrorDetail;

// The operating-system error number a detail carries (an errno, a
// facility-7 HRESULT, or the first of a pair that has one), or 0.
int errnoOf(const ErrorDetail* detail);

// The exception's one-line message, or, where its error number has a
// sentence of its own, its description and that sentence.
std::string messageInWords(const Exception& e);

// For a file whose lock someone else holds.
extern const char* const ANOTHER_REPAIR;

}  // namespace trimora
