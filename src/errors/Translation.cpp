/*
 * Looks up messages through gettext and fills values into them. setUpTranslation comes first: it
 * takes the locale from the environment and binds the text domain to a folder worked out from the
 * program's own path. The lookups then read that process-wide state, while printed works on
 * whatever text it is given, without touching the locale.
 */
#include "errors/Translation.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>

namespace trimora {

const char* translate(const char* english) { return ::dgettext(TEXT_DOMAIN, english); }

const char* translatePlural(const char* singular, const char* plural, unsigned long n) {
    return ::dngettext(TEXT_DOMAIN, singular, plural, n);
}

std::string printed(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string text;
    text.reserve(format.size());
    size_t next = 0;
    for (size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%' || at + 1 == format.size()) {
            text += format[at];
            continue;
        }
        size_t end = at + 1;
        size_t number = 0;
        while (end < format.size() && format[end] >= '0' && format[end] <= '9') {
            number = number * 10 + static_cast<size_t>(format[end] - '0');
            ++end;
        }
        const bool numbered = end > at + 1 && end + 1 < format.size() && format[end] == '$' && format[end + 1] == 's';
        if (format[at + 1] == '%') {
            text += '%';
            at += 1;
        } else if (format[at + 1] == 's' || numbered) {
            // Numbers count from 1: "%2$s" takes the second value and leaves next alone. "%0$s"
            // wraps to a huge index, so like a number past the end it inserts nothing.
            const size_t index = numbered ? number - 1 : next++;
            if (index < values.size()) {
                text += values.begin()[index];
            }
            at = numbered ? end + 1 : at + 1;
        } else {
            // Only the percent sign is consumed here, so "%d" comes out unchanged.
            text += '%';
        }
    }
    return text;
}

std::string catalogueFolder(const std::string& executable) {
    namespace fs = std::filesystem;
    const fs::path program = fs::path(executable).lexically_normal();
    const fs::path build = fs::path(TRIMORA_BUILD_DIR).lexically_normal();
    // Inside the build folder: the relative path does not climb out of it.
    const fs::path inside = program.lexically_relative(build);
    // For build folder /b, /b/src/tool gives src/tool and counts as inside; /usr/bin/tool gives a
    // path starting with ".." and does not.
    if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") {
        return (build / "locale").string();
    }
    return (program.parent_path() / TRIMORA_LOCALE_FROM_BINDIR).lexically_normal().string();
}

namespace {

std::string ownExecutable() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

}  // namespace

void setUpTranslation() {
    // Never LC_ALL: sizes, numbers and case folding stay as they are.
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    const std::string executable = ownExecutable();
    // With no path, gettext keeps its default folder.
    if (!executable.empty()) {
        ::bindtextdomain(TEXT_DOMAIN, catalogueFolder(executable).c_str());
    }
    // Translations arrive as UTF-8, the program's text, whatever LC_CTYPE says.
    ::bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
}

// In the C locale gettext returns the message ids and ignores LANGUAGE.
void useEnglishTexts() { std::setlocale(LC_MESSAGES, "C"); }

}  // namespace trimora
