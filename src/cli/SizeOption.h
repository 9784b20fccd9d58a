#pragma once

#include <cstdint>
#include <string_view>

namespace trimora::cli {

// Reads a size as --max-inflate takes it: a whole number of bytes, or one
// followed by K, M, G or T (powers of 1024, optionally followed by "iB" or
// "B", any case), or "unlimited" (UINT64_MAX). False for anything else,
// zero included.
bool parseSize(std::string_view text, uint64_t& bytes);

}  // namespace trimora::cli
