#include "app/BatchTally.h"

#include "files/PathText.h"

namespace trimora {

namespace {

std::string counted(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "a.ppt, b.ppt, c.ppt and 4 more"
std::string someNames(const std::vector<std::string>& names, size_t shown)
{
    std::string text;
    const size_t listed = names.size() <= shown + 1 ? names.size() : shown;
    for (size_t i = 0; i < listed; ++i) {
        if (i > 0) {
            text += i + 1 == listed && listed == names.size() ? " and " : ", ";
        }
        text += names[i];
    }
    if (listed < names.size()) {
        text += " and " + std::to_string(names.size() - listed) + " more";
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
        lines.push_back("No PowerPoint 97-2003 files (.ppt, .pps, .pot) found.");
    }
    if (repaired > 0) {
        lines.push_back("Repaired " + counted(repaired, "file", "files") + " (" +
                        counted(static_cast<size_t>(objects), "flattened embedded object", "flattened embedded objects") +
                        " fixed).");
    }
    if (clean > 0) {
        lines.push_back(counted(clean, "file", "files") + " had nothing to repair.");
    }
    if (!failed.empty()) {
        lines.push_back(counted(failed.size(), "file", "files") + " could not be repaired: " +
                        someNames(failed, NAMES_SHOWN) + ".");
    }
    if (!unsearchable.empty()) {
        lines.push_back(counted(unsearchable.size(), "folder", "folders") + " could not be searched: " +
                        someNames(unsearchable, NAMES_SHOWN) + ".");
    }
    if (skipped > 0) {
        lines.push_back(counted(skipped, "file was", "files were") +
                        " skipped: named like a presentation but not one.");
    }
    if (stopped) {
        lines.push_back("Stopped: " + std::to_string(total - settled) + " of " + std::to_string(total) +
                        (total == 1 ? " file was" : " files were") + " left as they were.");
    }
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

}  // namespace trimora
