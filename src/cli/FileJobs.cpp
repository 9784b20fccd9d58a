#include "cli/FileJobs.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "cli/CliView.h"
#include "cli/FileQueue.h"
#include "cli/RunReport.h"
#include "cli/ShapeList.h"
#include "errors/Translation.h"

namespace trimora::cli {

namespace {

const char* const UNEXPECTED = N_("An unexpected error occurred.");

// How often the progress line is looked at while the jobs run.
constexpr std::chrono::milliseconds REFRESH_PERIOD{100};

// The jobs still running, for the thread that waits for them.
class RunningJobs {
public:
    explicit RunningJobs(size_t count) : count(count) {}
    void finished() {
        const std::lock_guard lock(mutex);
        --count;
        changed.notify_all();
    }
    // True once every job finished; otherwise waits at most `period` first.
    bool waitFor(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, period, [this] { return count == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    size_t count;
};

RepairResult repairOne(RepairCommand& command, const CliOptions& options, const std::string& path) {
    if (options.check) {
        return command.check(path);
    }
    if (!options.output.empty()) {
        return command.saveAs(path, options.output);
    }
    return command.run(path);
}

}  // namespace

// One job: a command with its own view, taking files from the queue until
// none is left or stop is set.
class FileJobs::Worker {
public:
    Worker(const FileJobs& jobs, FileQueue& queue, const std::vector<Input>& inputs,
           std::vector<std::optional<FileOutcome>>& outcomes)
        : jobs(jobs), queue(queue), inputs(inputs), outcomes(outcomes) {}

    void operator()() {
        try {
            CliView view(jobs.output, jobs.program, !jobs.options.json);
            RepairCommand command(view, jobs.makeTools());
            command.setStopFlag(&jobs.stop);
            command.setVerify(jobs.options.verify);
            command.setMaxInflate(jobs.options.maxInflate);
            while (const std::optional<FileQueue::Claim> claim = queue.next()) {
                const Finish finish{*this, *claim};
                view.setFile(claim->index, inputs[claim->index].path);
                jobs.output.begin(claim->index, claim->size);
                outcomes[claim->index] = workOn(command, view, inputs[claim->index]);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // What ended this job early, if anything did.
    std::exception_ptr failure;

private:
    // Whatever happens to a claimed file, another job may take it up and the
    // output goes on to the next file.
    struct Finish {
        Worker& worker;
        const FileQueue::Claim& claim;
        ~Finish() {
            worker.queue.release(claim);
            worker.jobs.output.end(claim.index);
        }
    };

    FileOutcome workOn(RepairCommand& command, CliView& view, const Input& input) {
        if (!input.error.empty()) {
            return failBeforeCommand(view, input.path, input.error);
        }
        try {
            FileOutcome outcome{repairOne(command, jobs.options, input.path)};
            report(view, *outcome.result);
            return outcome;
        } catch (const std::exception&) {
            // The command catches its own failures; this is one of the report's (out of memory).
            return failBeforeCommand(view, input.path, _(UNEXPECTED));
        }
    }

    FileOutcome failBeforeCommand(CliView& view, const std::string& path, const std::string& message) {
        view.showErrorBox(message);
        if (jobs.options.json) {
            view.print(jsonLine(path, message));
        }
        return {};
    }

    void report(CliView& view, const RepairResult& result) {
        if (jobs.options.json) {
            view.print(jsonLine(result));
        } else if (jobs.options.verbose) {
            for (const RepairedShape& shape : reportedShapes(result)) {
                view.print("  " + describeShape(shape));
            }
        }
    }

    const FileJobs& jobs;
    FileQueue& queue;
    const std::vector<Input>& inputs;
    std::vector<std::optional<FileOutcome>>& outcomes;
};

FileJobs::FileJobs(const CliOptions& options, std::string program, OrderedOutput& output,
                   const std::atomic<bool>& stop, ToolsMaker makeTools)
    : options(options), program(std::move(program)), output(output), stop(stop), makeTools(std::move(makeTools)) {}

std::vector<std::optional<FileOutcome>> FileJobs::run(const std::vector<Input>& inputs, int jobs) {
    std::vector<std::optional<FileOutcome>> outcomes(inputs.size());
    std::vector<std::string> paths;
    for (const Input& input : inputs) {
        paths.push_back(input.path);
    }
    FileQueue queue(std::move(paths), stop);
    const size_t count = std::min(inputs.size(), static_cast<size_t>(std::max(jobs, 1)));
    std::vector<Worker> workers;
    workers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        workers.emplace_back(*this, queue, inputs, outcomes);
    }
    {
        RunningJobs running(workers.size());
        std::vector<std::jthread> threads;
        for (Worker& worker : workers) {
            threads.emplace_back([&worker, &running] {
                worker();
                running.finished();
            });
        }
        // Meanwhile this thread keeps the progress line up to date.
        while (!running.waitFor(REFRESH_PERIOD)) {
            output.refresh();
        }
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!outcomes[i]) {
            output.skip(i);
        }
    }
    for (const Worker& worker : workers) {
        if (worker.failure) {
            std::rethrow_exception(worker.failure);
        }
    }
    return outcomes;
}

int defaultJobs() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return std::min(CPU_COUNT(&allowed), MAX_JOBS);
    }
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(MAX_JOBS)));
}

}  // namespace trimora::cli
