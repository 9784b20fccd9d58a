/*
 * Runs one repair job at a time on a worker thread and brings its end back to the UI thread.
 * launch() hands the job a UiThreadView and the stop flag; the worker's last act is to post
 * finish(), which joins the thread, drops the view and calls onFinished. Until that join
 * isRunning() stays true and a new start is refused.
 */
#include "app/BackgroundRepair.h"

#include <utility>

#include "app/BatchRepair.h"

namespace trimora {

BackgroundRepair::BackgroundRepair(DialogView& view, RepairTools tools, UiThreadView::Post post)
    : view(view), tools(std::move(tools)), post(std::move(post))
{
}

BackgroundRepair::~BackgroundRepair()
{
    stop();
    if (worker.joinable()) {
        worker.join();
    }
}

bool BackgroundRepair::start(const std::string& pathText, std::function<void()> onFinished)
{
    return launch(
        [this, pathText](DialogView& shown, const std::atomic<bool>& stop) {
            RepairCommand command(shown, tools);
            command.setStopFlag(&stop);
            command.setVerify(true);  // one file: the proof costs little
            command.run(pathText);
        },
        std::move(onFinished));
}

bool BackgroundRepair::startBatch(std::vector<std::string> items, std::function<void()> onFinished)
{
    return launch([this, items = std::move(items)](DialogView& shown,
                                                   const std::atomic<bool>& stop) { repairBatch(shown, tools, stop, items); },
                  std::move(onFinished));
}

bool BackgroundRepair::launch(Job job, std::function<void()> onFinished)
{
    if (isRunning()) {
        return false;
    }
    // Cleared before the thread exists, or the new run would see the previous run's stop request.
    stopRequested = false;
    workerView = std::make_unique<UiThreadView>(view, post);
    worker = std::thread([this, job = std::move(job), onFinished = std::move(onFinished)] {
        job(*workerView, stopRequested);
        // The last thing the worker does; the task joins it.
        post([this, onFinished] { finish(onFinished); });
    });
    return true;
}

void BackgroundRepair::stop()
{
    stopRequested = true;
    if (workerView) {
        workerView->close();
    }
}

void BackgroundRepair::finish(const std::function<void()>& onFinished)
{
    if (worker.joinable()) {
        worker.join();
    }
    // Only after the join, because the job uses this view until it returns.
    workerView.reset();
    // Called last, when worker is no longer joinable, so that onFinished may start the next run.
    if (onFinished) {
        onFinished();
    }
}

}  // namespace trimora
