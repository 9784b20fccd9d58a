#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "repair/FixFile.h"
#include "command/RepairCommand.h"

// Kept apart from the other tools so that code which supplies its own fixer
// does not need the repair driver.
namespace trimora {

namespace {

FixReport reportOf(const FixFile& fixer, int outcome, std::string message) {
    return {outcome, fixer.getCount(), std::move(message), fixer.getShapes()};
}

std::chrono::milliseconds delayFromEnvironment(const char* name) {
    const char* setting = std::getenv(name);
    return std::chrono::milliseconds(setting ? std::strtol(setting, nullptr, 10) : 0);
}

// Test hook for tests that kill the program at every step of a replacement.
// With TRIMORA_TEST_STEP_DELAY_MS set, each step is announced on standard
// error and held for that long, and each piece a copy writes is followed by
// a pause of TRIMORA_TEST_CHUNK_DELAY_MS. Unset, there is no hook at all.
StepHook stepHookFromEnvironment() {
    const char* setting = std::getenv("TRIMORA_TEST_STEP_DELAY_MS");
    if (setting == nullptr || *setting == '\0') {
        return {};
    }
    const auto stepDelay = delayFromEnvironment("TRIMORA_TEST_STEP_DELAY_MS");
    const auto chunkDelay = delayFromEnvironment("TRIMORA_TEST_CHUNK_DELAY_MS");
    return [stepDelay, chunkDelay](const char* step) {
        if (std::string_view(step) == "chunk-copied") {
            std::this_thread::sleep_for(chunkDelay);
            return;
        }
        const std::string line = std::string("trimora-test-step: ") + step + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        std::this_thread::sleep_for(stepDelay);
    };
}

// Test hook for tests that must reach a repair while its driver runs: with
// TRIMORA_TEST_DRIVER_MIN_MS set, the driver's progress is held back so that
// it takes at least that long, whatever the machine's speed. A stop request
// is never held back.
FixRequest pacedFromEnvironment(const FixRequest& request) {
    const auto least = delayFromEnvironment("TRIMORA_TEST_DRIVER_MIN_MS");
    if (least.count() <= 0 || !request.onProgress) {
        return request;
    }
    FixRequest paced = request;
    paced.onProgress = [least, start = std::chrono::steady_clock::now(), report = request.onProgress,
                        stop = request.stop](uint64_t done, uint64_t total) {
        report(done, total);
        if (total == 0 || (stop != nullptr && stop->load())) {
            return;
        }
        const auto due = start + least * static_cast<double>(done) / static_cast<double>(total);
        while (std::chrono::steady_clock::now() < due && (stop == nullptr || !stop->load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    return paced;
}

}  // namespace

RepairTools RepairTools::standard() {
    RepairTools tools = withFixer([](const std::string& input, const std::string& output) {
        FixFile fixer;
        std::string message;
        const int outcome = fixer.fix(input, output, message);
        return reportOf(fixer, outcome, std::move(message));
    });
    tools.fixRequest = [](const FixRequest& request) {
        FixFile fixer;
        std::string message;
        const int outcome = fixer.fix(pacedFromEnvironment(request), message);
        return reportOf(fixer, outcome, std::move(message));
    };
    tools.onStep = stepHookFromEnvironment();
    tools.verify = [](const std::string& input, const std::string& output, const std::atomic<bool>* stop,
                      std::optional<uint64_t> maxInflate) { return proof::proveRepair(input, output, stop, maxInflate); };
    return tools;
}

}  // namespace trimora
