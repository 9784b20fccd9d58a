/*
 * Gives out file indexes in input order and makes a job wait while an earlier claim on the same
 * file is open. next() enters a claim in two queues, one by device and inode and one by resolved
 * path, and returns once it is at the front of both. release() takes it out and wakes the waiters,
 * so a job must release each claim it gets or later claims on that file keep waiting.
 */
#include "cli/FileQueue.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace trimora::cli {

FileQueue::FileQueue(std::vector<std::string> paths, const std::atomic<bool>& stop)
    : paths(std::move(paths)), stop(stop) {}

namespace {

// Takes index out wherever it stands, since a waiting claim can give up from the middle of its
// queue. Emptied queues are erased, so the map holds just the files in use.
template <class Key>
void leave(std::map<Key, std::deque<size_t>>& claims, const Key& key, size_t index) {
    const auto found = claims.find(key);
    if (found == claims.end()) {
        return;
    }
    std::erase(found->second, index);
    if (found->second.empty()) {
        claims.erase(found);
    }
}

std::optional<std::string> resolvedPlace(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::optional<std::string>(resolved.get()) : std::nullopt;
}

}  // namespace

std::optional<FileQueue::Claim> FileQueue::next() {
    std::unique_lock lock(mutex);
    if (stop || nextIndex == paths.size()) {
        return std::nullopt;
    }
    Claim claim;
    claim.index = nextIndex++;
    struct stat info {};
    if (::stat(paths[claim.index].c_str(), &info) != 0) {
        // Without an identity the claim is in no queue: it waits for nobody, and release() has
        // nothing to undo.
        return claim;  // the command reports why
    }
    claim.size = static_cast<uint64_t>(info.st_size);
    claim.identity = std::make_pair(info.st_dev, info.st_ino);
    claim.place = resolvedPlace(paths[claim.index]);
    // The reference outlives the wait below: std::map does not move its elements, and leave()
    // keeps this entry while our index is in it.
    std::deque<size_t>& queue = users[*claim.identity];
    queue.push_back(claim.index);
    std::deque<size_t>* placeQueue = nullptr;
    if (claim.place) {
        placeQueue = &placeUsers[*claim.place];
        placeQueue->push_back(claim.index);
    }
    // Claims are made in input order under this lock, so the queues are in input order.
    const auto first = [&] {
        return queue.front() == claim.index && (!placeQueue || placeQueue->front() == claim.index);
    };
    released.wait(lock, [&] { return first() || stop; });
    if (!first() || stop) {
        // Giving up must also clear both queues, or claims behind this one would never reach the
        // front.
        leave(users, *claim.identity, claim.index);
        if (claim.place) {
            leave(placeUsers, *claim.place, claim.index);
        }
        released.notify_all();
        return std::nullopt;
    }
    return claim;
}

void FileQueue::release(const Claim& claim) {
    if (!claim.identity) {
        return;
    }
    const std::lock_guard lock(mutex);
    leave(users, *claim.identity, claim.index);
    if (claim.place) {
        leave(placeUsers, *claim.place, claim.index);
    }
    // Waiters may be after different files, so waking a single one could pick a job that still
    // cannot go on.
    released.notify_all();
}

}  // namespace trimora::cli

