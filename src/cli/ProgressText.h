#pragma once

#include <cstdint>
#include <string>

namespace trimora::cli {

// "1.5 MiB", "812 bytes".
std::string sizeText(uint64_t bytes);

// The progress line of a file: "decks/Q3.ppt: 45% of 120.3 MiB" (without the
// size when it is 0), at most width - 1 characters so the terminal never
// wraps it; a long path loses its start. Control characters are shown as '?'.
std::string progressText(const std::string& path, uint64_t done, uint64_t total, uint64_t size, int width);

}  // namespace trimora::cli
