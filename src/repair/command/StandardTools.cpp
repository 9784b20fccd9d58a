#include "repair/FixFile.h"
#include "repair/command/RepairCommand.h"

// Kept apart from the other tools so that code which supplies its own fixer
// does not need the repair driver.
namespace trimora {

namespace {
FixReport reportOf(const FixFile& fixer, int outcome, std::string message) {
    return {outcome, fixer.getCount(), std::move(message), fixer.getShapes()};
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
    return tools;
}

}  // namespace trimora
