// trimora-repair-cli: the Repair command for files named on the command line.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "cli/CliOptions.h"
#include "cli/CompareReport.h"
#include "cli/FileJobs.h"
#include "cli/FileList.h"
#include "cli/OrderedOutput.h"
#include "cli/RunReport.h"
#include "cli/SignalWatcher.h"
#include "errors/Translation.h"
#include "io/FileDescriptor.h"
#include "io/StandardDescriptors.h"

namespace trimora::cli {

namespace {

const char* const PROGRAM = "trimora-repair-cli";

int usageError(const std::string& message) {
    std::cerr << PROGRAM << ": " << message << '\n' << printed(_("Try '%s --help' for more information."), {PROGRAM})
              << '\n';
    return 2;
}

TerminalStatus terminalStatus(size_t files) {
    TerminalStatus status;
    if (::isatty(STDERR_FILENO) != 1) {
        return status;
    }
    status.fileHeaders = files > 1;
    status.progress = true;
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        status.width = size.ws_col;
    }
    return status;
}

std::string untouchedText(size_t untouched) {
    // TRANSLATORS: follows "interrupted" or a write error. The English text
    // keeps "files" for every count; translations use their plural forms.
    return untouched > 0 ? printed(translatePlural("; the remaining %s files were not touched",
                                                   "; the remaining %s files were not touched", untouched),
                                   {std::to_string(untouched)})
                         : "";
}

std::string interruptedText(size_t untouched) {
    return std::string(PROGRAM) + ": " + _("interrupted") + untouchedText(untouched) + "\n";
}

// In the words of GNU tools, which end with status 1 when their output is lost.
std::string writeErrorText(int error, size_t untouched) {
    return std::string(PROGRAM) + ": " + printed(_("write error: %s"), {std::strerror(error)}) + untouchedText(untouched) +
           "\n";
}

// Prints text on standard output for a run that does nothing else (help,
// version): status 0, or 1 with a message when it could not be written.
int printOnly(const std::string& text) {
    errno = 0;
    std::cout << text << std::flush;
    if (!std::cout) {
        const int error = errno != 0 ? errno : EIO;
        std::cerr << writeErrorText(error, 0) << std::flush;
        return 1;
    }
    return 0;
}

// --compare: exit status as cmp has it (0 proven, 1 a difference, 2 trouble).
int runCompare(const CliOptions& options) {
    const std::string& original = options.paths[0];
    const std::string& repaired = options.paths[1];
    const int status = reportComparison(original, repaired, proof::proveRepair(original, repaired, nullptr, options.maxInflate), options.json,
                                        PROGRAM, std::cout, std::cerr);
    std::cout.flush();
    return std::cout ? status : 2;
}

int runAll(const CliOptions& options, bool inputClosed) {
    std::vector<std::string> arguments = options.paths;
    std::string listError;
    // /dev/null stands in for a closed standard input; a list asked for
    // there is still one that cannot be read.
    if (inputClosed && std::find(options.fileLists.begin(), options.fileLists.end(), "-") != options.fileLists.end()) {
        return usageError(printed(_("cannot read the file list %1$s: %2$s"),
                                  {_("on standard input"), std::strerror(EBADF)}));
    }
    if (!readFileLists(options.fileLists, options.nulSeparated, std::cin, arguments, listError)) {
        return usageError(listError);
    }
    std::vector<std::string> warnings;
    std::vector<std::string> skipped;
    const std::vector<Input> inputs = collectInputs(arguments, options.recursive, warnings, skipped);
    if (!options.output.empty() && inputs.size() != 1) {
        return usageError(_("--output takes exactly one input file"));
    }

    // Until here a signal simply ends the program: nothing was touched yet.
    // From here on it stops the work at the next safe point. Made before any
    // thread starts, so that every thread has the signals blocked.
    SignalWatcher signals;
    std::vector<std::string> paths;
    for (const Input& input : inputs) {
        paths.push_back(input.path);
    }
    // Output that cannot be written stops the run as a signal does: nobody
    // would learn what the rest of it did.
    OrderedOutput output(std::cout, std::cerr, std::move(paths), terminalStatus(inputs.size()),
                         [&signals] { signals.requestStop(); });
    for (const std::string& warning : warnings) {
        output.writeAside(Channel::Err, std::string(PROGRAM) + ": " + warning + "\n");
    }
    FileJobs jobs(options, PROGRAM, output, signals.stopFlag());
    const auto outcomes = jobs.run(inputs, options.jobs > 0 ? options.jobs : defaultJobs());

    RunReport report(options.check);
    report.addSkipped(skipped.size());
    size_t untouched = 0;
    for (const std::optional<FileOutcome>& outcome : outcomes) {
        if (!outcome) {
            ++untouched;
        } else if (outcome->result) {
            report.add(*outcome->result);
        } else {
            report.addFailure();
        }
    }
    if (inputs.size() != 1 || !skipped.empty()) {
        output.writeAside(options.json ? Channel::Err : Channel::Out, report.summary() + "\n");
    }
    const int signal = signals.signal();
    if (signal != 0 && !output.writeFailure()) {
        output.writeAside(Channel::Err, interruptedText(untouched));
    }
    if (const std::optional<OrderedOutput::WriteFailure> failure = output.writeFailure()) {
        output.writeAside(Channel::Err, writeErrorText(failure->error, untouched));
        return 1;
    }
    if (signal != 0) {
        return 128 + signal;
    }
    return report.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard descriptor would be
    // taken by a backup or a temporary file, and our output written into it.
    ClosedStandardDescriptors closed;
    if (!openStandardDescriptors(closed)) {
        return 2;
    }
    // A reader that went away is a write error like any other (EPIPE),
    // reported and ended with status 1, never a silent death mid-run.
    ::signal(SIGPIPE, SIG_IGN);
    setUpTranslation();
    CliOptions options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        return usageError(error);
    }
    if (options.json) {
        // Everything a JSON run prints is English, whatever the user's
        // language: scripts read it, and its error lines go with it.
        useEnglishTexts();
    }
    if (options.help) {
        return printOnly(usageText(PROGRAM));
    }
    if (options.version) {
        return printOnly(std::string(PROGRAM) + ' ' + TRIMORA_VERSION + '\n');
    }
    raiseOpenFileLimit();
    try {
        if (options.compare) {
            return runCompare(options);
        }
        return runAll(options, closed.input);
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": " << e.what() << '\n';
        return 1;
    }
}

}  // namespace trimora::cli

int main(int argc, char** argv) { return trimora::cli::main(argc, argv); }
