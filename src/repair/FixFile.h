#pragma once

#include <cstdint>
#include <string>

#include "repair/Progress.h"

namespace trimora {

// Outcomes of FixFile::fix.
enum FixOutcome : int { FIX_REPAIRED = 0, FIX_NOTHING_TO_DO = 1, FIX_FAILED = 2 };

// Repairs one presentation end to end: reads inputPath, writes the repaired
// presentation to outputPath, and counts the shapes it repaired.
class FixFile : public Progress {
public:
    FixFile() = default;
    // 0: repaired ("Successfully fixed %d flattened embedded objects."),
    // 1: nothing to repair ("No problems found."), 2: not repaired (message says why).
    // The output file is complete when fix returns 0 or 1.
    int fix(const std::string& inputPath, const std::string& outputPath, std::string& message);
    void objectFixed() override { ++count; }
    int32_t getCount() const { return count; }

private:
    int32_t count = 0;
};

}  // namespace trimora
