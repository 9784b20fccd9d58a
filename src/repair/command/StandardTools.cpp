#include "repair/FixFile.h"
#include "repair/command/RepairCommand.h"

// Kept apart from the other tools so that code which supplies its own fixer
// does not need the repair driver.
namespace trimora {

RepairTools RepairTools::standard() {
    return withFixer([](const std::string& input, const std::string& output) {
        FixFile fixer;
        FixReport report;
        report.outcome = fixer.fix(input, output, report.message);
        report.fixedCount = fixer.getCount();
        return report;
    });
}

}  // namespace trimora
