#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trimora::cli {

// Hands the files of a run to the jobs in input order, and never one file to
// two jobs at once: names that lead to the same device and inode (the same
// path twice, a link, a hard link) are worked on one after the other, in
// input order, as a single job would.
class FileQueue {
public:
    struct Claim {
        size_t index = 0;
        uint64_t size = 0;  // of the file, when it could be looked at
        std::optional<std::pair<dev_t, ino_t>> identity;
        // The file's path with links resolved: a repair that renames a new
        // file over the deck gives the same name another inode, and a name
        // claimed after that rename must still wait for the job that did it.
        std::optional<std::string> place;
    };

    // paths: the files of the run, as the command will be given them.
    FileQueue(std::vector<std::string> paths, const std::atomic<bool>& stop);

    // The next file, once no job works on it any more; nullopt when every
    // file was handed out or stop is set (a file then waiting is not worked on).
    std::optional<Claim> next();
    // The job is done with the claimed file.
    void release(const Claim& claim);

private:
    std::mutex mutex;
    std::condition_variable released;
    const std::vector<std::string> paths;
    const std::atomic<bool>& stop;
    size_t nextIndex = 0;
    // Per file identity, the claims in input order; the first one works.
    std::map<std::pair<dev_t, ino_t>, std::deque<size_t>> users;
    std::map<std::string, std::deque<size_t>> placeUsers;
};

}  // namespace trimora::cli
