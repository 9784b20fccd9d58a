#pragma once

#include <string>
#include <vector>

#include "proof/RepairProof.h"
#include "command/RepairCommand.h"

namespace trimora::cli {

// What happened to one file, as the summary and the exit status count it.
enum class FileState { Repaired, Clean, Failed };

FileState stateOf(const RepairResult& result);

// The shapes a report lists for the file, in report order: those repaired
// (or, checking, to repair); none when the file ends up unchanged.
std::vector<RepairedShape> reportedShapes(const RepairResult& result);

// One line of JSON for a file (UTF-8; bytes that are not UTF-8 are replaced
// by U+FFFD). A path or backup that is not UTF-8 also gets its exact bytes,
// in base64, as "path_bytes" or "backup_bytes".
std::string jsonLine(const RepairResult& result);
// The JSON line for an input that never reached the command.
std::string jsonLine(const std::string& path, const std::string& message);
// The JSON line of --compare: original, repaired, outcome (the exit status),
// message (the last line or the difference), shapes (the cleared shapes).
std::string compareJsonLine(const std::string& original, const std::string& repaired,
                            const proof::ProofResult& proof);

// Counts of a run with several files, and the exit status they give.
class RunReport {
public:
    explicit RunReport(bool checking) : checking(checking) {}

    void add(const RepairResult& result);
    void addFailure() { ++files, ++failed; }
    // Files a folder search set aside as not PowerPoint 97-2003 files.
    void addSkipped(size_t count) { skipped += count; }

    // "Summary: 4 files, 1 repaired, 3 objects fixed, 2 clean, 1 failed";
    // when checking: "… 1 need repair, 3 objects found …"; then, only when
    // some were skipped, ", 2 skipped (not PowerPoint 97-2003 files)".
    std::string summary() const;
    // 1 when any file failed; with checking, 3 when some file needs repair; else 0.
    int exitStatus() const;

private:
    bool checking;
    int files = 0;
    int repaired = 0;
    long long objects = 0;
    int clean = 0;
    int failed = 0;
    size_t skipped = 0;
};

}  // namespace trimora::cli
