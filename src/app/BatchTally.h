#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "command/RepairCommand.h"

namespace trimora {

// Counts what a batch came to and words the one message box that ends it.
class BatchTally {
public:
    // Names listed for the files that could not be repaired before "and N more".
    static constexpr size_t NAMES_SHOWN = 3;

    explicit BatchTally(size_t total) : total(total) {}

    // The outcome of one file; stopped tells that the run was asked to stop
    // meanwhile, so a file left unrepaired is not a failure of its own.
    void add(const std::string& path, const RepairResult& result, bool stopped);
    void addSkipped(size_t count) { skipped += count; }
    void addUnsearchable(const std::string& folder) { unsearchable.push_back(folder); }
    void markStopped() { stopped = true; }

    bool anyFailed() const { return !failed.empty() || !unsearchable.empty(); }
    std::string message() const;

private:
    size_t total;
    size_t repaired = 0;
    long long objects = 0;
    size_t clean = 0;
    size_t skipped = 0;
    size_t settled = 0;  // files that ended repaired, clean or failed
    bool stopped = false;
    std::vector<std::string> failed;
    std::vector<std::string> unsearchable;
};

}  // namespace trimora
