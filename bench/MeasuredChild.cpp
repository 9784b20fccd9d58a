/*
 * Runs one program to its end and collects what it cost: time, peak memory, bytes written and the
 * files it made in the watched folders. runMeasured sets up the inotify watches and the output
 * pipe before it forks, then one poll loop hands events to readEvents and output to readOutput,
 * which both add to the same ChildFigures. Once the child has exited and its output has ended, the
 * byte counts come from /proc and the rest from wait4, in that order, because wait4 reaps the
 * child and its /proc entry goes with it.
 */
#include "MeasuredChild.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "io/FileDescriptor.h"

extern char** environ;

namespace trimora::bench {

namespace {

constexpr size_t KEPT_OUTPUT = 64 * 1024;
constexpr uint32_t WATCHED_EVENTS = IN_CREATE | IN_MOVED_TO | IN_OPEN;

FileDescriptor checked(int fd, const char* what) {
    if (fd < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
    return FileDescriptor(fd);
}

// Copies the environment without any entry for `name`, then adds the new one, so the child sees
// exactly one value. The "=" in the prefix keeps longer names: replacing TMPDIR leaves TMPDIRX=1
// alone.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
    std::vector<std::string> result;
    const std::string prefix = name + "=";
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            result.emplace_back(*entry);
        }
    }
    result.push_back(prefix + value);
    return result;
}

// The null-terminated array execve expects. It points into `strings`, which must stay alive and
// unchanged as long as the result is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Drains the queue until read fails with nothing left, which needs the descriptor to be
// non-blocking. Opens are recorded only for unnamed files; a named file counts when it is created
// or moved in. The sets keep each name once.
void readEvents(int inotify, ChildFigures& figures) {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t got;
    while ((got = ::read(inotify, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            // Tested before the skip below, because an overflow event carries no name.
            if (event->mask & IN_Q_OVERFLOW) {
                figures.eventsLost = true;
            }
            if (event->len == 0 || (event->mask & IN_ISDIR)) {
                continue;
            }
            const std::string name = event->name;
            // An unnamed file has no entry; the kernel names it "#<inode>".
            if (name[0] == '#') {
                figures.unnamedFiles.insert(name);
            } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                figures.namedFiles.insert(name);
            }
        }
    }
}

void readOutput(int pipe, ChildFigures& figures, bool& open) {
    char buffer[16 * 1024];
    const ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got <= 0) {
        open = got < 0 && errno == EINTR;
        return;
    }
    figures.stdioBytes += static_cast<uint64_t>(got);
    // Only the first KEPT_OUTPUT bytes are stored, though all are counted: with 60 KiB kept, a 16
    // KiB read adds 4 KiB, and later reads add nothing.
    const size_t room = KEPT_OUTPUT - std::min(KEPT_OUTPUT, figures.output.size());
    figures.output.append(buffer, std::min(room, static_cast<size_t>(got)));
}

void readIoAccounting(pid_t pid, ChildFigures& figures) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            figures.wchar = value;
        } else if (key == "write_bytes:") {
            figures.writeBytes = value;
        } else if (key == "cancelled_write_bytes:") {
            figures.cancelledWriteBytes = value;
        }
    }
    // Output that came through the pipe is part of wchar too, so zero here together with some
    // output means the file could not be read. A silent child passes with zeros.
    if (figures.wchar == 0 && figures.stdioBytes > 0) {
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/io");
    }
}

}  // namespace

ChildFigures runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& watched,
                         const std::string& temporaryFolder) {
    ChildFigures figures;
    const FileDescriptor inotify = checked(inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify_init1");
    for (const std::string& folder : watched) {
        if (inotify_add_watch(inotify.get(), folder.c_str(), WATCHED_EVENTS) < 0) {
            throw std::runtime_error("cannot watch " + folder);
        }
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    FileDescriptor output(ends[0]);
    FileDescriptor childOutput(ends[1]);
    // All strings and pointer arrays are built before the fork, so the child only has to call
    // dup2, execve and _exit.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environmentWith("TMPDIR", temporaryFolder);
    std::vector<char*> argvPointers = pointers(arguments);
    std::vector<char*> environmentPointers = pointers(environment);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(childOutput.get(), STDOUT_FILENO);
        ::dup2(childOutput.get(), STDERR_FILENO);
        ::execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    // While the parent holds a write end, the pipe never reports its end and the loop below would
    // not finish.
    childOutput.close();
    const FileDescriptor exited = checked(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");

    bool outputOpen = true;
    bool running = true;
    // Waits for both the exit and the end of the output: data may still sit in the pipe after the
    // exit, and a descendant that inherited the pipe keeps it open.
    while (running || outputOpen) {
        // Rebuilt each round without the finished descriptors. An exited pidfd and a closed pipe
        // stay ready, so poll would return at once again and again.
        std::vector<pollfd> fds = {{inotify.get(), POLLIN, 0}};
        if (running) {
            fds.push_back({exited.get(), POLLIN, 0});
        }
        if (outputOpen) {
            fds.push_back({output.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (const pollfd& ready : fds) {
            if (ready.revents == 0) {
                continue;
            }
            if (ready.fd == exited.get()) {
                figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                running = false;
            } else if (ready.fd == inotify.get()) {
                readEvents(inotify.get(), figures);
            } else {
                readOutput(output.get(), figures, outputOpen);
            }
        }
    }
    // Picks up events queued since the last round; with none left it returns at once.
    readEvents(inotify.get(), figures);
    // Still a zombie: its accounting is complete and readable.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    readIoAccounting(pid, figures);

    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    figures.peakKiB = usage.ru_maxrss;
    // A child killed by signal 9 gives 137. A failed execve shows as 127, from the _exit above.
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return figures;
}

}  // namespace trimora::bench
