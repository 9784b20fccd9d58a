#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/DialogView.h"

namespace trimora {

// The view a Repair command running on a worker thread talks to. Every call
// is handed to the view that owns the widgets, on the thread that owns them,
// in the order the command made it. A message box is waited for, so the
// command goes on only once the user has closed it, as when it ran on the UI
// thread. Progress is coalesced: the UI sees the latest figures, never a
// queue of stale ones; so is the number of the file a batch is at. Status
// lines that follow one another while the UI thread is busy reach it together.
class UiThreadView : public DialogView {
public:
    // Runs a task later on the UI thread; safe to call from any thread.
    using Post = std::function<void(std::function<void()> task)>;

    // target is only ever called on the UI thread, from tasks given to post;
    // post must run them only while target lives.
    UiThreadView(DialogView& target, Post post);

    // UI thread only. From now on nothing reaches the target: tasks still
    // queued do nothing, a worker waiting for a message box goes on at once
    // and later calls return at once.
    void close();

    void appendStatus(const std::string& line) override;
    void showErrorBox(const std::string& message) override;
    void showInformationBox(const std::string& message) override;
    void focusPathBox() override;
    void setBusy(bool busy) override;
    void showProgress(uint64_t done, uint64_t total) override;
    void appendStatusLines(const std::vector<std::string>& lines) override;
    void showFileNumber(size_t number, size_t total) override;

private:
    struct Shared;

    // Hands the call to the UI thread without waiting for it.
    void forward(std::function<void(DialogView&)> call);
    // Hands the call to the UI thread and waits until it has run or the view
    // was closed.
    void forwardAndWait(std::function<void(DialogView&)> call);

    DialogView& target;
    Post post;
    std::shared_ptr<Shared> shared;
    uint64_t boxesAsked = 0;  // worker thread only
};

}  // namespace trimora
