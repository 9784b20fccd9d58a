#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/FileList.h"
#include "cli/OrderedOutput.h"
#include "command/RepairCommand.h"

namespace trimora::cli {

// What became of one input that was worked on.
struct FileOutcome {
    // The command's result; nullopt for an input that never reached it (a
    // folder that could not be searched), which counts as failed.
    std::optional<RepairResult> result;
};

// Works on the inputs of a run with up to `jobs` jobs at once. Each job has
// its own command and view; the jobs share only the queue of files, the
// ordered output and the stop flag, which each command watches too.
class FileJobs {
public:
    using ToolsMaker = std::function<RepairTools()>;

    FileJobs(const CliOptions& options, std::string program, OrderedOutput& output, const std::atomic<bool>& stop,
             ToolsMaker makeTools = RepairTools::standard);

    // Per input, what became of it; nullopt for one never worked on because
    // stop was set. Every input is reported to the output (worked on or skipped)
    // before this returns.
    std::vector<std::optional<FileOutcome>> run(const std::vector<Input>& inputs, int jobs);

private:
    class Worker;

    const CliOptions& options;
    std::string program;
    OrderedOutput& output;
    const std::atomic<bool>& stop;
    ToolsMaker makeTools;
};

// The jobs a run uses when -j is not given: one per processor it may run on.
int defaultJobs();

}  // namespace trimora::cli
