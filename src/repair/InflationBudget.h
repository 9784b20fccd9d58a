#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "io/SizeText.h"

namespace trimora {

// Thrown when the embedded storages of a file would inflate past its budget.
// Like RepairStopped it stands outside the Exception family: no layer may
// take it for one damaged object and write that object back as it was.
class InflationRefused : public std::runtime_error {
public:
    explicit InflationRefused(uint64_t limit);
    uint64_t getLimit() const { return limit; }

private:
    uint64_t limit;
};

// The bytes the embedded storages of one file, at every level, may inflate
// to. Each storage is counted at the size its record declares, before it is
// inflated (it never inflates to more, or it is left as it was), so a file
// past its budget is refused before the work, not during it.
class InflationBudget {
public:
    static constexpr uint64_t UNLIMITED = UINT64_MAX;

    // What a file of this size may inflate to by default: a large multiple
    // of its size, plus room for a small file with a large embedded deck.
    static uint64_t forFileSize(uint64_t fileSize);

    explicit InflationBudget(uint64_t limit = UNLIMITED) : limit(limit) {}

    // Counts bytes about to be inflated; throws InflationRefused, counting
    // nothing, when they would go past the limit.
    void claim(uint64_t bytes);
    uint64_t used() const { return spent; }
    // Forgets what was claimed since used() was `earlier` (for work undone).
    void giveBack(uint64_t earlier) { spent = earlier < spent ? earlier : spent; }
    uint64_t getLimit() const { return limit; }

private:
    uint64_t limit;
    uint64_t spent = 0;
};

}  // namespace trimora
