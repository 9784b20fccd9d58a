#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/UiThreadView.h"
#include "command/RepairCommand.h"

namespace trimora {

// Runs the Repair command on a worker thread, one run at a time, so the
// window stays alive while a large file is repaired. What the command shows
// reaches the view on the UI thread (see UiThreadView). Every member function
// is called on the UI thread.
class BackgroundRepair {
public:
    // post runs a task later on the UI thread, from any thread, and only
    // while this object lives (the dialog that owns it posts to itself).
    BackgroundRepair(DialogView& view, RepairTools tools, UiThreadView::Post post);
    // Stops a run and waits until it has cleaned up: a run never outlives
    // its owner.
    ~BackgroundRepair();

    BackgroundRepair(const BackgroundRepair&) = delete;
    BackgroundRepair& operator=(const BackgroundRepair&) = delete;

    // Starts the command on pathText unless a run is going on; onFinished
    // runs on the UI thread once the command has ended and cleaned up.
    bool start(const std::string& pathText, std::function<void()> onFinished);
    // The same for several files and folders, repaired one after the other
    // with one message box at the end (see repairBatch).
    bool startBatch(std::vector<std::string> items, std::function<void()> onFinished);
    bool isRunning() const { return worker.joinable(); }
    // Asks the run to stop: the driver ends at its next record or block (a
    // backup or replacement copy is never cut short), and from now on the
    // run shows nothing, no message box either. onFinished still runs.
    void stop();
    // Asks the run to stop as stop() does, but it goes on showing what it
    // does: the stopped file's lines and the batch's closing message box.
    void requestStop() { stopRequested = true; }

private:
    using Job = std::function<void(DialogView& view, const std::atomic<bool>& stop)>;
    bool launch(Job job, std::function<void()> onFinished);
    void finish(const std::function<void()>& onFinished);

    DialogView& view;
    RepairTools tools;
    UiThreadView::Post post;
    std::atomic<bool> stopRequested{false};
    std::unique_ptr<UiThreadView> workerView;
    std::thread worker;
};

}  // namespace trimora
