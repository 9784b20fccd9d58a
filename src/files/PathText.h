#pragma once

#include <string>

namespace trimora {

// The text without white space at either end. White space is what the C
// library's wide-character test calls space in a UTF-8 locale (ASCII blanks
// and controls 9-13, and the Unicode spaces that are not no-break spaces),
// decided on the decoded characters so no locale has to be set.
std::string trimWhiteSpace(const std::string& text);

// The part after the last '/', or the whole path when it has none.
std::string fileNamePart(const std::string& path);

// The folder that holds path: the part before the last '/', "/" for a file
// at the root, "." when the path names no folder.
std::string folderPart(const std::string& path);

// The path as a full path: the current folder put before a relative one.
std::string absolutePath(const std::string& path);

// The path with every link resolved, or the path itself when it cannot be.
std::string resolveLinks(const std::string& path);

}  // namespace trimora
