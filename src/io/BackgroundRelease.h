#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace trimora {

// Destroys what it is handed on a thread of its own. Closing a large
// temporary file frees every page of it, which takes the closing thread tens
// of milliseconds per hundred MiB; the repair goes on meanwhile. Whatever is
// still waiting is destroyed before the destructor returns, so nothing
// outlives its owner. Items must not be used by anyone else any more.
class BackgroundRelease {
public:
    BackgroundRelease() = default;
    ~BackgroundRelease();
    BackgroundRelease(const BackgroundRelease&) = delete;
    BackgroundRelease& operator=(const BackgroundRelease&) = delete;

    // Takes the last owner of item; destroys it at once when no thread can be
    // started for it.
    void release(std::shared_ptr<void> item) noexcept;

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<void>> waiting;
    bool stopping = false;
    std::thread worker;  // started with the first item
};

// Hands item to release when there is one, else destroys it here.
template <class Item>
void releaseLater(BackgroundRelease* release, Item& item) noexcept {
    if (release != nullptr && item) {
        try {
            release->release(std::shared_ptr<void>(std::move(item)));
        } catch (const std::bad_alloc&) {
            // The item is untouched and goes below.
        }
    }
    item.reset();
}

}  // namespace trimora
