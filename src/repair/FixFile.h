#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ppt/Progress.h"
#include "io/RepairedShape.h"

namespace trimora {

// Outcomes of FixFile::fix.
enum FixOutcome : int { FIX_REPAIRED = 0, FIX_NOTHING_TO_DO = 1, FIX_FAILED = 2 };

class ShapeProperties;
class WorkMeter;

// What one repair is asked to do.
struct FixRequest {
    enum class Write {
        Never,         // only count what would be repaired
        WhenRepaired,  // write the output only when a shape was repaired
        Always,        // write the output whenever the file can be read
    };
    std::string input;
    // When set (>= 0), the input is read through a duplicate of this open
    // descriptor of it, which may hold its lock, and `input` only names it.
    int inputDescriptor = -1;
    // Makes the output file and gives its path; called at most once, and only
    // when the driver is about to write.
    std::function<std::string()> makeOutput;
    Write write = Write::Always;
    // Work done so far and the work expected in all, in bytes; done never
    // decreases. Called on the thread that runs the repair.
    std::function<void(uint64_t done, uint64_t total)> onProgress;
    // Set by another thread (or a signal watcher) to stop the repair at the
    // next record or block; the output is then incomplete and the outcome 2.
    const std::atomic<bool>* stop = nullptr;
    // What the embedded storages may inflate to in all, at every level:
    // unset, a bound from the input's size; UINT64_MAX, no bound.
    std::optional<uint64_t> maxInflate;
    // Test seams for faulty repairs: another rule for the shapes to clear
    // (unset: flattened objects), and embedded presentations left unread.
    std::function<bool(const ShapeProperties&)> rule;
    bool repairEmbedded = true;
};

// Repairs one presentation end to end: reads inputPath, writes the repaired
// presentation to outputPath, and counts the shapes it repaired.
class FixFile : public Progress {
public:
    FixFile() = default;
    // 0: repaired ("Successfully fixed %d flattened embedded objects."),
    // 1: nothing to repair ("No problems found."), 2: not repaired (message says why).
    // The output file is complete when fix returns 0 or 1.
    int fix(const std::string& inputPath, const std::string& outputPath, std::string& message);
    // As above, with the output made on demand (see FixRequest::write).
    int fix(const FixRequest& request, std::string& message);
    void objectFixed() override { ++count; }
    void workDone(uint64_t bytes) override;
    void workAhead(uint64_t bytes) override;
    int32_t getCount() const { return count; }
    // The repaired shapes of the last fix, in the order they were repaired.
    const std::vector<RepairedShape>& getShapes() const { return shapes; }

private:
    int32_t count = 0;
    std::vector<RepairedShape> shapes;
    WorkMeter* meter = nullptr;  // of the fix running now
};

}  // namespace trimora
