// trimora-repair-cli: the Repair command for files named on the command line.

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>

#include "cli/CliOptions.h"
#include "cli/CliView.h"
#include "cli/FileList.h"
#include "cli/RunReport.h"
#include "repair/command/RepairCommand.h"

namespace trimora::cli {

namespace {

const char* const PROGRAM = "trimora-repair-cli";

// Holds back the signals that would end the program mid-file: a replacement
// cut short would leave the user's file half written, and temporary files
// behind. They are looked at between files instead.
class DeferredSignals {
public:
    DeferredSignals() {
        ::signal(SIGPIPE, SIG_IGN);  // a closed pipe must not end a replacement either
        sigemptyset(&deferred);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&deferred, signal);
        }
        ::sigprocmask(SIG_BLOCK, &deferred, &previous);
    }
    ~DeferredSignals() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

    // The signal that arrived meanwhile, or 0.
    int pending() const {
        sigset_t waiting;
        sigemptyset(&waiting);
        ::sigpending(&waiting);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            if (sigismember(&waiting, signal) == 1) {
                return signal;
            }
        }
        return 0;
    }

private:
    sigset_t deferred{};
    sigset_t previous{};
};

int usageError(const std::string& message) {
    std::cerr << PROGRAM << ": " << message << "\nTry '" << PROGRAM << " --help' for more information.\n";
    return 2;
}

RepairResult repairOne(RepairCommand& command, const CliOptions& options, const std::string& path) {
    if (options.check) {
        return command.check(path);
    }
    if (!options.output.empty()) {
        return command.saveAs(path, options.output);
    }
    return command.run(path);
}

int runAll(const CliOptions& options) {
    const DeferredSignals signals;
    std::vector<std::string> warnings;
    const std::vector<Input> inputs = collectInputs(options.paths, options.recursive, warnings);
    for (const std::string& warning : warnings) {
        std::cerr << PROGRAM << ": " << warning << '\n';
    }
    if (!options.output.empty() && inputs.size() != 1) {
        return usageError("--output takes exactly one input file");
    }

    CliView view(std::cout, std::cerr, PROGRAM, !options.json);
    RepairCommand command(view);
    RunReport report(options.check);
    const bool showProgress = inputs.size() > 1 && ::isatty(STDERR_FILENO) == 1;
    int interruptedBy = 0;
    size_t done = 0;
    for (; done < inputs.size() && interruptedBy == 0; ++done) {
        const size_t i = done;
        const Input& input = inputs[i];
        if (showProgress) {
            std::cout << std::flush;
            std::cerr << '[' << i + 1 << '/' << inputs.size() << "] " << input.path << '\n';
        }
        view.setCurrentPath(input.path);
        if (!input.error.empty()) {
            view.showErrorBox(input.error);
            if (options.json) {
                std::cout << jsonLine(input.path, input.error) << '\n' << std::flush;
            }
            report.addFailure();
        } else {
            const RepairResult result = repairOne(command, options, input.path);
            if (options.json) {
                std::cout << jsonLine(result) << '\n' << std::flush;
            }
            report.add(result);
        }
        interruptedBy = signals.pending();
    }
    if (inputs.size() != 1) {
        (options.json ? std::cerr : std::cout) << report.summary() << '\n' << std::flush;
    }
    if (interruptedBy != 0) {
        std::cerr << PROGRAM << ": interrupted";
        if (done < inputs.size()) {
            std::cerr << "; the remaining " << inputs.size() - done << " files were not touched";
        }
        std::cerr << '\n';
        return 128 + interruptedBy;
    }
    return report.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    CliOptions options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        return usageError(error);
    }
    if (options.help) {
        std::cout << usageText(PROGRAM);
        return 0;
    }
    if (options.version) {
        std::cout << PROGRAM << ' ' << TRIMORA_VERSION << '\n';
        return 0;
    }
    try {
        return runAll(options);
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": " << e.what() << '\n';
        return 1;
    }
}

}  // namespace trimora::cli

int main(int argc, char** argv) { return trimora::cli::main(argc, argv); }
