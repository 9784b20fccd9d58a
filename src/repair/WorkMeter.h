#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace trimora {

// Thrown from inside the repair when it was asked to stop. Deliberately
// outside the Exception family: no layer may absorb it as a damaged object.
class RepairStopped : public std::runtime_error {
public:
    RepairStopped() : std::runtime_error("repair stopped") {}
};

// Turns bytes of work into a fraction that never goes back, and stops the
// work when the stop flag is set.
class WorkMeter {
public:
    using Sink = std::function<void(uint64_t done, uint64_t total)>;

    // scale: the total reported to the sink (the input's size, say).
    WorkMeter(Sink sink, const std::atomic<bool>* stop, uint64_t scale);

    // More work is known to lie ahead.
    void expect(uint64_t bytes) { expected += bytes; }
    // Work done; throws RepairStopped when the stop flag is set.
    void done(uint64_t bytes);
    // All work is done.
    void finish();
    void checkStop() const;

private:
    void report(uint64_t value);

    Sink sink;
    const std::atomic<bool>* stop;
    uint64_t scale;
    uint64_t expected = 0;
    uint64_t doneBytes = 0;
    uint64_t reported = 0;
};

}  // namespace trimora
