#include "app/UiThreadView.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace trimora {

// State both threads touch. Tasks hold it by shared pointer, so a task that
// outlives the view (queued when the view went away) still finds it.
struct UiThreadView::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    uint64_t boxesAnswered = 0;
    uint64_t progressDone = 0;
    uint64_t progressTotal = 0;
    bool progressQueued = false;
    size_t fileNumber = 0;
    size_t fileTotal = 0;
    bool fileNumberQueued = false;
    // The lines of the newest queued status task, while nothing else has
    // been handed over after it; later lines join them.
    std::shared_ptr<std::vector<std::string>> openLines;

    bool isClosed()
    {
        const std::lock_guard lock(mutex);
        return closed;
    }
};

UiThreadView::UiThreadView(DialogView& target, Post post)
    : target(target), post(std::move(post)), shared(std::make_shared<Shared>())
{
}

void UiThreadView::close()
{
    {
        const std::lock_guard lock(shared->mutex);
        shared->closed = true;
    }
    shared->changed.notify_all();
}

void UiThreadView::forward(std::function<void(DialogView&)> call)
{
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->closed) {
            return;
        }
        // Lines after this call must not overtake it.
        shared->openLines.reset();
    }
    // The closed flag is read on the UI thread, where close() is called too,
    // so nothing can close the view between the check and the call.
    post([shared = shared, &target = target, call = std::move(call)] {
        if (!shared->isClosed()) {
            call(target);
        }
    });
}

void UiThreadView::forwardAndWait(std::function<void(DialogView&)> call)
{
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->closed) {
            return;
        }
        shared->openLines.reset();
    }
    const uint64_t ticket = ++boxesAsked;
    post([shared = shared, &target = target, call = std::move(call)] {
        if (!shared->isClosed()) {
            call(target);
        }
        {
            const std::lock_guard lock(shared->mutex);
            ++shared->boxesAnswered;
        }
        shared->changed.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->closed || shared->boxesAnswered >= ticket; });
}

void UiThreadView::appendStatus(const std::string& line)
{
    appendStatusLines({line});
}

void UiThreadView::appendStatusLines(const std::vector<std::string>& lines)
{
    std::shared_ptr<std::vector<std::string>> batch;
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->closed) {
            return;
        }
        if (shared->openLines) {
            shared->openLines->insert(shared->openLines->end(), lines.begin(), lines.end());
            return;
        }
        batch = std::make_shared<std::vector<std::string>>(lines);
        shared->openLines = batch;
    }
    post([shared = shared, &target = target, batch] {
        std::vector<std::string> taken;
        {
            const std::lock_guard lock(shared->mutex);
            if (shared->openLines == batch) {
                shared->openLines.reset();
            }
            if (shared->closed) {
                return;
            }
            taken = std::move(*batch);
        }
        target.appendStatusLines(taken);
    });
}

void UiThreadView::showFileNumber(size_t number, size_t total)
{
    // Coalesced as progress is, and without splitting the lines around it:
    // small files come by the thousand.
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->closed) {
            return;
        }
        shared->fileNumber = number;
        shared->fileTotal = total;
        if (std::exchange(shared->fileNumberQueued, true)) {
            return;
        }
    }
    post([shared = shared, &target = target] {
        size_t latestNumber = 0;
        size_t latestTotal = 0;
        {
            const std::lock_guard lock(shared->mutex);
            shared->fileNumberQueued = false;
            if (shared->closed) {
                return;
            }
            latestNumber = shared->fileNumber;
            latestTotal = shared->fileTotal;
        }
        target.showFileNumber(latestNumber, latestTotal);
    });
}

void UiThreadView::showErrorBox(const std::string& message)
{
    forwardAndWait([message](DialogView& view) { view.showErrorBox(message); });
}

void UiThreadView::showInformationBox(const std::string& message)
{
    forwardAndWait([message](DialogView& view) { view.showInformationBox(message); });
}

void UiThreadView::focusPathBox()
{
    forward([](DialogView& view) { view.focusPathBox(); });
}

void UiThreadView::setBusy(bool busy)
{
    forward([busy](DialogView& view) { view.setBusy(busy); });
}

void UiThreadView::showProgress(uint64_t done, uint64_t total)
{
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->closed) {
            return;
        }
        shared->progressDone = done;
        shared->progressTotal = total;
        // One task in the queue is enough: it shows whatever is latest when it runs.
        if (std::exchange(shared->progressQueued, true)) {
            return;
        }
    }
    post([shared = shared, &target = target] {
        uint64_t latestDone = 0;
        uint64_t latestTotal = 0;
        {
            const std::lock_guard lock(shared->mutex);
            shared->progressQueued = false;
            if (shared->closed) {
                return;
            }
            latestDone = shared->progressDone;
            latestTotal = shared->progressTotal;
        }
        target.showProgress(latestDone, latestTotal);
    });
}

}  // namespace trimora
