/*
 * Hands chunks to worker threads through a first-in, first-out queue and lets the submitter block
 * until a given chunk is finished. One mutex guards the queue, the stop flag and each chunk's done
 * flag. Compression itself runs outside the lock, so chunks may finish in a different order than
 * they were submitted.
 */
#include "zlib/DeflateWorkers.h"

#include <algorithm>

namespace trimora {

namespace {
constexpr unsigned MAX_THREADS = 8;
}  // namespace

// hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 becomes 8.
unsigned defaultDeflateThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS); }

DeflateWorkers::DeflateWorkers(unsigned count) {
    count = std::max(count, 1u);
    for (unsigned i = 0; i < count; ++i) {
        deflaters.push_back(std::make_unique<ChunkDeflater>());
    }
    try {
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this, &deflater = *deflaters[i]] { run(deflater); });
        }
    } catch (...) {
        stop();  // the threads that did start must not outlive the pool
        throw;
    }
}

DeflateWorkers::~DeflateWorkers() { stop(); }

void DeflateWorkers::stop() {
    {
        std::lock_guard lock(mutex);
        // A worker in the middle of a chunk sees this only after finishing it, so the joins below
        // can take that long.
        stopping = true;
        queue.clear();
    }
    workAvailable.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void DeflateWorkers::submit(DeflateChunk& chunk) {
    {
        std::lock_guard lock(mutex);
        chunk.done = false;
        chunk.error = nullptr;
        queue.push_back(&chunk);
    }
    workAvailable.notify_one();
}

void DeflateWorkers::waitFor(const DeflateChunk& chunk) {
    std::unique_lock lock(mutex);
    chunkDone.wait(lock, [&] { return chunk.done; });
}

void DeflateWorkers::run(ChunkDeflater& deflater) {
    for (;;) {
        DeflateChunk* chunk = nullptr;
        {
            std::unique_lock lock(mutex);
            workAvailable.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) {
                return;
            }
            chunk = queue.front();
            queue.pop_front();
        }
        try {
            deflater.compress(*chunk);
        } catch (...) {
            chunk->error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            // Set last and under the lock, so whoever sees it also sees the output or error; the
            // owner may then destroy the chunk.
            chunk->done = true;
        }
        // Waiters for different chunks share this condition, so waking just one could pick the
        // wrong one.
        chunkDone.notify_all();
    }
}

}  // namespace trimora
