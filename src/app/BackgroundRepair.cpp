#include "app/BackgroundRepair.h"

#include <utility>

namespace trimora {

BackgroundRepair::BackgroundRepair(RepairView& view, RepairTools tools, UiThreadView::Post post)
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
    if (isRunning()) {
        return false;
    }
    stopRequested = false;
    workerView = std::make_unique<UiThreadView>(view, post);
    worker = std::thread([this, pathText, onFinished = std::move(onFinished)] {
        {
            RepairCommand command(*workerView, tools);
            command.setStopFlag(&stopRequested);
            command.setVerify(true);  // one file: the proof costs little
            command.run(pathText);
        }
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
    workerView.reset();
    if (onFinished) {
        onFinished();
    }
}

}  // namespace trimora
