#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace trimora::bench {

// What one run of a program cost, as the kernel accounts it.
struct ChildFigures {
    int status = -1;  // exit status, or 128 + signal
    double seconds = 0;
    long peakKiB = 0;  // ru_maxrss from wait4
    // From /proc/<pid>/io, read while the child is a zombie, so every thread's
    // last write is in. wchar counts bytes passed to write-family calls
    // (write, pwrite, copy_file_range, ...) on any file; write_bytes counts
    // page-cache bytes dirtied on block-backed file systems, and
    // cancelled_write_bytes those dropped again before writeback (files
    // deleted or truncated while still dirty).
    uint64_t wchar = 0;
    uint64_t writeBytes = 0;
    uint64_t cancelledWriteBytes = 0;
    uint64_t stdioBytes = 0;  // what it wrote to stdout and stderr
    // Files that appeared in the watched folders (created or moved in), and
    // unnamed files (O_TMPFILE) opened there, which inotify reports as "#inode".
    std::set<std::string> namedFiles;
    std::set<std::string> unnamedFiles;
    bool eventsLost = false;  // the inotify queue overflowed
    std::string output;       // stdout and stderr, first 64 KiB

    // Bytes the program wrote to files: everything it wrote but its own
    // standard output and error.
    uint64_t fileWrites() const { return wchar - stdioBytes; }
    // Bytes left for the disk once deleted files' dirty pages are dropped.
    uint64_t keptBytes() const { return writeBytes > cancelledWriteBytes ? writeBytes - cancelledWriteBytes : 0; }
};

// Runs argv[0] (a path) with TMPDIR set to `temporaryFolder` while watching
// `watched` folders, waits for it, and returns its figures. The caller's own
// anonymous memory is copied into the child by fork and counts towards its
// peak until exec, so callers keep theirs small.
ChildFigures runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& watched,
                         const std::string& temporaryFolder);

}  // namespace trimora::bench
