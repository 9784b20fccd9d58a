#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace trimora {

// Both programs speak through one gettext text domain; its catalogues are
// <locale folder>/<language>/LC_MESSAGES/trimora-repair.mo.
inline constexpr const char* TEXT_DOMAIN = "trimora-repair";

// A text in the user's language, or the English text itself when no
// catalogue has it. The English texts are the message ids.
const char* translate(const char* english) __attribute__((format_arg(1)));

// The form of a text for the count n (the English forms: singular for 1).
const char* translatePlural(const char* singular, const char* plural, unsigned long n)
    __attribute__((format_arg(1))) __attribute__((format_arg(2)));

// The text with its values in place of %s (in turn) or %1$s, %2$s (by
// number), and "%" for "%%". Texts with several values number them, so
// that a translation may reorder them; they stay C formats, so msgfmt
// --check-format finds a translation that lost or added one.
std::string printed(std::string_view format, std::initializer_list<std::string_view> values);

// Takes the language of messages and the character type from the
// environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as GNU programs do);
// numbers, sorting and the rest stay "C". Catalogues come from beside the
// program itself, never from the working folder. Call before any thread starts.
void setUpTranslation();

// From here on every text is English: for output that machines read.
void useEnglishTexts();

// Where the catalogues of the program at `executable` (its resolved path) are:
// the build folder's own for a program built there, else the install
// prefix's, relative to the program's folder.
std::string catalogueFolder(const std::string& executable);

}  // namespace trimora

// The marks xgettext looks for (po/CMakeLists.txt names them).
#define _(english) ::trimora::translate(english)
#define N_(english) english
