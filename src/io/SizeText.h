#pragma once

#include <cstdint>
#include <string>

namespace trimora {

// "512 B", "64.0 KiB", "1.5 GiB": sizes in the units people read, the same
// for the repair's limits and the proof's.
std::string sizeText(uint64_t bytes);

}  // namespace trimora
