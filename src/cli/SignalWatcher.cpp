#include "cli/SignalWatcher.h"

#include <pthread.h>

#include <system_error>

namespace trimora::cli {

namespace {
constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP};
}  // namespace

SignalWatcher::SignalWatcher() {
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe must not end a replacement either
    sigemptyset(&watched);
    for (int number : WATCHED) {
        sigaddset(&watched, number);
    }
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &watched, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "blocking signals");
    }
    watcher = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
    closing = true;
    // Wakes the watcher's sigwait; it sees closing and returns.
    ::pthread_kill(watcher.native_handle(), SIGHUP);
    watcher.join();
}

void SignalWatcher::watch() {
    for (;;) {
        int number = 0;
        if (::sigwait(&watched, &number) != 0 || closing) {
            return;
        }
        int none = 0;
        received.compare_exchange_strong(none, number);
        stop = true;
    }
}

}  // namespace trimora::cli
