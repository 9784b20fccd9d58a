#include "repair/WorkMeter.h"

#include <algorithm>

namespace trimora {

WorkMeter::WorkMeter(Sink sink, const std::atomic<bool>* stop, uint64_t scale)
    : sink(std::move(sink)), stop(stop), scale(std::max<uint64_t>(scale, 1)) {}

void WorkMeter::checkStop() const {
    if (stop && stop->load(std::memory_order_relaxed)) {
        throw RepairStopped();
    }
}

void WorkMeter::done(uint64_t bytes) {
    checkStop();
    doneBytes += bytes;
    if (!sink) {
        return;
    }
    // Work found on the way makes the estimate grow: the fraction then
    // waits instead of going back. It stays short of the end until finish.
    const uint64_t estimate = std::max(expected, doneBytes) + 1;
    const long double fraction = static_cast<long double>(doneBytes) / static_cast<long double>(estimate);
    const uint64_t value = std::min(scale - 1, static_cast<uint64_t>(fraction * static_cast<long double>(scale)));
    // Report each thousandth at most once: a sink may repaint a window.
    if (value > reported && (value - reported) * 1000 >= scale) {
        report(value);
    }
}

void WorkMeter::finish() {
    if (sink) {
        report(scale);
    }
}

void WorkMeter::report(uint64_t value) {
    reported = value;
    sink(value, scale);
}

}  // namespace trimora
