#include "io/BackgroundRelease.h"

#include <system_error>

namespace trimora {

BackgroundRelease::~BackgroundRelease() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (worker.joinable()) {
        worker.join();
    }
    waiting.clear();  // only if the worker never started
}

void BackgroundRelease::release(std::shared_ptr<void> item) noexcept {
    if (!item) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(mutex);
        if (!worker.joinable()) {
            worker = std::thread(&BackgroundRelease::run, this);
        }
        waiting.push_back(std::move(item));
    } catch (const std::exception&) {
        // No thread or no memory for the queue: the caller pays the cost.
        item.reset();
        return;
    }
    wake.notify_one();
}

void BackgroundRelease::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty()) {
            return;  // stopping, and nothing left
        }
        std::shared_ptr<void> item = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        item.reset();
        lock.lock();
    }
}

}  // namespace trimora
