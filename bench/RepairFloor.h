#pragma once

#include <cstdint>
#include <string>

namespace trimora::bench {

// The least work any repair of a deck must do, timed: a plain copy of the
// file, synced, and one inflation of every embedded storage at every depth
// with zlib on one thread.
struct FloorTimes {
    double copySeconds = 0;
    double inflateSeconds = 0;
    uint64_t inflatedBytes = 0;
    int storages = 0;  // compressed embedded storages inflated, all depths

    double total() const { return copySeconds + inflateSeconds; }
};

// The copy goes to a new file in copyFolder (removed afterwards); inflated
// storages go to temporary files, each removed once its own storages are done.
FloorTimes measureFloor(const std::string& deck, const std::string& copyFolder);

}  // namespace trimora::bench
