/*
 * Gives the fuzz harnesses one private folder per process, with an input file, an output path and
 * a $TMPDIR of its own, and checks that a run leaves nothing behind. The folder is made on first
 * use, which also redirects $TMPDIR and limits file sizes for the whole process. Before each run
 * prepare() clears the old output and writes the new input. Footprints taken before and after a
 * run are then compared, and a failed check aborts the process.
 */
#include "FuzzWorkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace trimora::fuzz {

namespace {

// getenv gives null for an unset variable, so null and the empty string count as no directory.
bool isDirectory(const char* path) {
    struct stat status {};
    return path && *path && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

size_t countEntries(const std::string& folder) {
    // When the folder is /proc/self/fd, the descriptor opened here is counted too. That happens in
    // each count, so it cancels out in a comparison.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        violation("cannot list " + folder + ": " + std::strerror(errno));
    }
    size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

void onFileTooLarge(int) {
    static const char text[] = "fuzz check failed: a file grew past the size budget\n";
    // Only async-signal-safe calls here.
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    std::abort();
}

// Bounds every file the process writes, so a runaway temporary file ends
// the run as a finding instead of filling the disk.
void applyFileSizeBudget() {
    // The handler goes in before the limit, since the signal's default action would end the
    // process without the message.
    std::signal(SIGXFSZ, onFileTooLarge);
    rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        violation(std::string("getrlimit: ") + std::strerror(errno));
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > FILE_SIZE_BUDGET) {
        // Only the soft limit is lowered; one that is already stricter stays as it is.
        limit.rlim_cur = FILE_SIZE_BUDGET;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            violation(std::string("setrlimit: ") + std::strerror(errno));
        }
    }
}

}  // namespace

// Aborting runs no destructors, so the private folder stays on disk with its input.
void violation(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

Workspace& Workspace::forProcess() {
    static Workspace workspace;
    return workspace;
}

Workspace::Workspace() {
    const char* inherited = std::getenv("TMPDIR");
    std::string pattern = std::string(isDirectory(inherited) ? inherited : "/tmp") + "/trimora-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a
    // null character.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        violation("cannot create a private folder under " + pattern + ": " + std::strerror(errno));
    }
    root = name.data();
    tmp = root + "/tmp";
    input = root + "/input.ppt";
    output = root + "/output.ppt";
    if (::mkdir(tmp.c_str(), 0700) != 0) {
        violation("cannot create " + tmp + ": " + std::strerror(errno));
    }
    ::setenv("TMPDIR", tmp.c_str(), 1);
    applyFileSizeBudget();
}

Workspace::~Workspace() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ignored);
}

void Workspace::prepare(const uint8_t* data, size_t size) const {
    // Without this, hasOutput() could report the file of an earlier run.
    removeOutput();
    const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        violation("cannot write " + input + ": " + std::strerror(errno));
    }
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            violation("cannot write " + input + ": " + std::strerror(errno));
        }
        // A write may take only part of the data, so the rest is offered again. With size 0 the
        // loop is skipped and the input is an empty file.
        data += written;
        size -= static_cast<size_t>(written);
    }
    ::close(fd);
}

bool Workspace::hasOutput() const {
    struct stat status {};
    return ::stat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

void Workspace::removeOutput() const {
    // A file that is not there is no error, so this can be called whether or not a run wrote
    // output.
    if (::unlink(output.c_str()) != 0 && errno != ENOENT) {
        violation("cannot remove " + output + ": " + std::strerror(errno));
    }
}

Footprint::Footprint(const Workspace& workspace)
    : descriptors(countEntries("/proc/self/fd")),
      tmpEntries(countEntries(workspace.tmpPath())),
      rootEntries(countEntries(workspace.rootPath())) {}

// Call this on the earlier footprint. Both must be taken with the input in place: the root then
// holds tmp and input.ppt, 2 entries, and a forgotten output makes 3 and aborts.
void Footprint::expectSame(const Footprint& after) const {
    auto compare = [](const char* what, size_t before, size_t now) {
        if (before != now) {
            violation(std::string(what) + ": " + std::to_string(before) + " before the run, " +
                      std::to_string(now) + " after it");
        }
    };
    compare("open file descriptors", descriptors, after.descriptors);
    compare("entries in the private $TMPDIR", tmpEntries, after.tmpEntries);
    compare("entries beside the input file", rootEntries, after.rootEntries);
}

}  // namespace trimora::fuzz
