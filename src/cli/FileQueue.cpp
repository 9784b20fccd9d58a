#include "cli/FileQueue.h"

#include <sys/stat.h>

namespace trimora::cli {

FileQueue::FileQueue(std::vector<std::string> paths, const std::atomic<bool>& stop)
    : paths(std::move(paths)), stop(stop) {}

std::optional<FileQueue::Claim> FileQueue::next() {
    std::unique_lock lock(mutex);
    if (stop || nextIndex == paths.size()) {
        return std::nullopt;
    }
    Claim claim;
    claim.index = nextIndex++;
    struct stat info {};
    if (::stat(paths[claim.index].c_str(), &info) != 0) {
        return claim;  // the command reports why
    }
    claim.size = static_cast<uint64_t>(info.st_size);
    claim.identity = std::make_pair(info.st_dev, info.st_ino);
    std::deque<size_t>& queue = users[*claim.identity];
    queue.push_back(claim.index);
    // Claims are made in input order under this lock, so the queue is in input order.
    released.wait(lock, [&] { return queue.front() == claim.index || stop; });
    if (queue.front() != claim.index || stop) {
        std::erase(queue, claim.index);
        if (queue.empty()) {
            users.erase(*claim.identity);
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
    const auto found = users.find(*claim.identity);
    if (found == users.end()) {
        return;
    }
    std::erase(found->second, claim.index);
    if (found->second.empty()) {
        users.erase(found);
    }
    released.notify_all();
}

}  // namespace trimora::cli

