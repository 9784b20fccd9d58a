#include "app/BatchTally.h"

#include "files/PathText.h"
#include "errors/Translation.h"

namespace trimora {

namespace {

// "a.ppt, b.ppt, c.ppt and 4 more"
std::string someNames(const std::vector<std::string>& names, size_t shown)
{
    std::string text;
    const size_t listed = names.size() <= shown + 1 ? names.size() : shown;
    for (size_t i = 0; i < listed; ++i) {
        if (i > 0) {
            // TRANSLATORS: between the last two names of a list, "a.ppt and b.ppt".
            text += i + 1 == listed && listed == names.size() ? _(" and ") : ", ";
        }
        text += names[i];
    }
    if (listed < names.size()) {
        // TRANSLATORS: ends a list of names cut short, "a.ppt, b.ppt and 4 more".
        text += printed(_(" and %s more"), {std::to_string(names.size() - listed)});
    }
    return text;
}

}  // namespace

void BatchTally::add(const std::string& path, const RepairResult& result, bool stopRequested)
{
    switch (result.kind) {
        case RepairResult::Kind::Repaired:
            ++repaired;
            objects += result.fixedCount;
            break;
        case RepairResult::Kind::NothingToFix:
            ++clean;
            break;
        default:
            if (stopRequested) {
                stopped = true;
                return;
            }
            failed.push_back(fileNamePart(path));
            break;
    }
    ++settled;
}

std::string BatchTally::message() const
{
    std::vector<std::string> lines;
    if (total == 0) {
        lines.push_back(_("No PowerPoint 97-2003 files (.ppt, .pps, .pot) found."));
    }
    if (repaired > 0) {
        // TRANSLATORS: the two halves of "Repaired 2 files (3 flattened
        // embedded objects fixed)."; each follows its own count.
        const auto count = static_cast<unsigned long>(objects);
        lines.push_back(printed(translatePlural("Repaired %s file", "Repaired %s files", repaired),
                                {std::to_string(repaired)}) +
                        printed(translatePlural(" (%s flattened embedded object fixed).",
                                                " (%s flattened embedded objects fixed).", count),
                                {std::to_string(objects)}));
    }
    if (clean > 0) {
        lines.push_back(printed(translatePlural("%s file had nothing to repair.", "%s files had nothing to repair.", clean),
                                {std::to_string(clean)}));
    }
    if (!failed.empty()) {
        // TRANSLATORS: %2$s is a list of file names.
        lines.push_back(printed(translatePlural("%1$s file could not be repaired: %2$s.",
                                                "%1$s files could not be repaired: %2$s.", failed.size()),
                                {std::to_string(failed.size()), someNames(failed, NAMES_SHOWN)}));
    }
    if (!unsearchable.empty()) {
        // TRANSLATORS: %2$s is a list of folder names.
        lines.push_back(printed(translatePlural("%1$s folder could not be searched: %2$s.",
                                                "%1$s folders could not be searched: %2$s.", unsearchable.size()),
                                {std::to_string(unsearchable.size()), someNames(unsearchable, NAMES_SHOWN)}));
    }
    if (skipped > 0) {
        lines.push_back(printed(translatePlural("%s file was skipped: named like a presentation but not one.",
                                                "%s files were skipped: named like a presentation but not one.",
                                                skipped),
                                {std::to_string(skipped)}));
    }
    if (stopped) {
        // TRANSLATORS: %1$s files of %2$s were not repaired; the form follows %2$s.
        lines.push_back(printed(translatePlural("Stopped: %1$s of %2$s file was left as they were.",
                                                "Stopped: %1$s of %2$s files were left as they were.", total),
                                {std::to_string(total - settled), std::to_string(total)}));
    }
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

}  // namespace trimora
