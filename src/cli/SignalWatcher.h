#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

namespace trimora::cli {

// Turns Ctrl-C, SIGTERM and SIGHUP into a stop request. The signals are
// blocked in the constructing thread and so in every thread it starts later
// (construct the watcher before any other thread); a thread of the watcher
// takes them with sigwait. None of them can end the process in the middle of
// a replacement, a second Ctrl-C included. They stay blocked after the
// watcher is gone: one that arrives while the program ends is discarded.
class SignalWatcher {
public:
    SignalWatcher();
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Set once a signal arrived or a stop was requested.
    const std::atomic<bool>& stopFlag() const { return stop; }
    // Stops the work as a signal does, for a reason of the program's own
    // (standard output cannot be written); signal() stays 0.
    void requestStop() { stop = true; }
    // The first signal that arrived, or 0.
    int signal() const { return received.load(); }

private:
    void watch();

    sigset_t watched{};
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::atomic<bool> closing{false};
    std::thread watcher;
};

}  // namespace trimora::cli
