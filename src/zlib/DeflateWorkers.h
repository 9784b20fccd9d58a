#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zlib/ChunkDeflater.h"

namespace trimora {

// A fixed pool of threads that compress chunks, each with its own
// ChunkDeflater. The threads start with the object and are joined by its
// destructor, which abandons chunks still waiting; a failure while
// compressing a chunk is kept in the chunk for its owner.
class DeflateWorkers {
public:
    explicit DeflateWorkers(unsigned threads);
    ~DeflateWorkers();
    DeflateWorkers(const DeflateWorkers&) = delete;
    DeflateWorkers& operator=(const DeflateWorkers&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads.size()); }
    // The chunk must stay alive until waitFor returns or the pool is destroyed.
    void submit(DeflateChunk& chunk);
    // Blocks until the chunk is compressed (or failed).
    void waitFor(const DeflateChunk& chunk);

private:
    void run(ChunkDeflater& deflater);
    void stop();

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable chunkDone;
    std::deque<DeflateChunk*> queue;
    bool stopping = false;
    std::vector<std::unique_ptr<ChunkDeflater>> deflaters;
    std::vector<std::thread> threads;
};

// Threads for parallel compression: one per processor, at least one, and
// at most a few so that memory stays small on large machines.
unsigned defaultDeflateThreads();

}  // namespace trimora
