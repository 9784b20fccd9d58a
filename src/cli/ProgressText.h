#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

namespace trimora::cli {

// "1.5 MiB", "812 bytes".
std::string sizeText(uint64_t bytes);

// The columns text takes on a terminal (UTF-8; wide characters count two,
// as the locale's character type says).
size_t displayColumns(const std::string& text);

// The progress line of a file: "decks/Q3.ppt: 45% of 120.3 MiB" (without the
// size when it is 0), at most width - 1 columns so the terminal never
// wraps it; a long path loses its start. Control characters are shown as '?'.
std::string progressText(const std::string& path, uint64_t done, uint64_t total, uint64_t size, int width);

}  // namespace trimora::cli
