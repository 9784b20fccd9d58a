/*
 * Plans the batch, repairs its files in order on the calling thread and adds each result to a
 * tally, whose message becomes the closing box. A plan of one file with nothing skipped or
 * unsearchable leaves this path and runs on the caller's view directly. Otherwise the files share
 * a view that lets only status lines and progress through.
 */
#include "app/BatchRepair.h"

#include "app/BatchPlan.h"
#include "app/BatchTally.h"
#include "files/PathText.h"
#include "errors/Translation.h"

namespace trimora {

namespace {

// Passes a file's lines and progress on, and keeps its message boxes back:
// the batch shows one box at its end. The busy cursor is the batch's own.
class FileInBatchView : public RepairView {
public:
    explicit FileInBatchView(DialogView& view) : view(view) {}

    void appendStatus(const std::string& line) override { view.appendStatus(line); }
    void showErrorBox(const std::string&) override {}
    void showInformationBox(const std::string&) override {}
    void focusPathBox() override {}
    void setBusy(bool) override {}
    void showProgress(uint64_t done, uint64_t total) override { view.showProgress(done, total); }

private:
    DialogView& view;
};

}  // namespace

void repairBatch(DialogView& view, const RepairTools& tools, const std::atomic<bool>& stop,
                 const std::vector<std::string>& items)
{
    view.showFileNumber(0, 0);
    view.setBusy(true);
    const BatchPlan plan = planBatch(items);
    if (plan.files.size() == 1 && plan.skipped == 0 && plan.problems.empty()) {
        // Ends the busy state set for the folder search; from here the command has the real view
        // to itself.
        view.setBusy(false);
        RepairCommand command(view, tools);
        command.setStopFlag(&stop);
        command.setVerify(true);
        command.run(plan.files.front());
        return;
    }

    BatchTally tally(plan.files.size());
    tally.addSkipped(plan.skipped);
    for (const BatchPlan::Problem& problem : plan.problems) {
        view.appendStatus(problem.path + ": " + problem.message);
        tally.addUnsearchable(problem.path);
    }
    FileInBatchView fileView(view);
    for (size_t i = 0; i < plan.files.size(); ++i) {
        // Files not reached are never added to the tally: with 5 files and 2 settled, the message
        // says that 3 of 5 were left.
        if (stop) {
            tally.markStopped();
            break;
        }
        const std::string& path = plan.files[i];
        view.showFileNumber(i + 1, plan.files.size());
        RepairCommand command(fileView, tools);
        command.setStopFlag(&stop);
        command.setVerify(true);
        const RepairResult result = command.run(path);
        if (result.kind == RepairResult::Kind::NotAccessible) {
            // Alone, this file would have had only its message box.
            view.appendStatusLines({_("Checking file:"), fileNamePart(path), result.message});
        }
        // stop is read after the run, so a file that ended unrepaired once a stop was requested
        // counts as stopped, not failed.
        tally.add(path, result, stop);
    }
    view.showFileNumber(0, 0);
    view.setBusy(false);
    if (tally.anyFailed()) {
        view.showErrorBox(tally.message());
    } else {
        view.showInformationBox(tally.message());
    }
}

}  // namespace trimora
