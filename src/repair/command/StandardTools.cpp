#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "repair/FixFile.h"
#include "repair/command/RepairCommand.h"

// Kept apart from the other tools so that code which supplies its own fixer
// does not need the repair driver.
namespace trimora {

namespace {

FixReport reportOf(const FixFile& fixer, int outcome, std::string message) {
    return {outcome, fixer.getCount(), std::move(message), fixer.getShapes()};
}

// Test hook: tests that kill the program at every step of a replacement set
// TRIMORA_TEST_STEP_DELAY_MS; each step is then announced on standard error
// and held for that long. Unset, there is no hook at all.
StepHook stepHookFromEnvironment() {
    const char* setting = std::getenv("TRIMORA_TEST_STEP_DELAY_MS");
    if (setting == nullptr || *setting == '\0') {
        return {};
    }
    const auto delay = std::chrono::milliseconds(std::strtol(setting, nullptr, 10));
    return [delay](const char* step) {
        const std::string line = std::string("trimora-test-step: ") + step + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        std::this_thread::sleep_for(delay);
    };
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
        const int outcome = fixer.fix(request, message);
        return reportOf(fixer, outcome, std::move(message));
    };
    tools.onStep = stepHookFromEnvironment();
    return tools;
}

}  // namespace trimora
