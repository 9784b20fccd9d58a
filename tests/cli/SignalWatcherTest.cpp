#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/SignalWatcher.h"

namespace trimora::cli {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return flag;
}

TEST(SignalWatcher, ASignalToTheProcessSetsTheStopFlagAndTheFirstOneCounts) {
    const SignalWatcher watcher;
    EXPECT_FALSE(watcher.stopFlag());
    EXPECT_EQ(watcher.signal(), 0);
    // A thread started later has the signals blocked too, so none of them can
    // take the default action (ending the process) there.
    std::thread later([] {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGINT), 1);
        EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
        EXPECT_EQ(sigismember(&mask, SIGHUP), 1);
    });
    later.join();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor(watcher.stopFlag()));
    EXPECT_EQ(watcher.signal(), SIGTERM);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // a second one ends nothing and changes nothing
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(watcher.signal(), SIGTERM);
}

TEST(SignalWatcher, EndsWithoutASignalAndASecondWatcherWorksAgain) {
    { const SignalWatcher quiet; }
    const SignalWatcher watcher;
    EXPECT_FALSE(watcher.stopFlag());
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitFor(watcher.stopFlag()));
    EXPECT_EQ(watcher.signal(), SIGHUP);
}

}  // namespace
}  // namespace trimora::cli
