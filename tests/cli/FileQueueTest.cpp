#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "cli/FileQueue.h"

namespace trimora::cli {
namespace {

using namespace std::chrono_literals;

class FileQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trimora-queue-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string write(const std::string& name, const char* text) {
        const std::string path = folder + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string folder;
    std::atomic<bool> stop{false};
};

// A repair renames a new file over the deck: the name then leads to another
// inode. A job that claims the deck by another spelling of its name after
// that rename must still wait for the job that did it, which may hold the
// new file until it ends.
TEST_F(FileQueueTest, ANameClaimedAfterTheDeckWasReplacedWaitsForTheJobThatReplacedIt) {
    const std::string deck = write("deck.ppt", "original");
    FileQueue queue({deck, folder + "/./deck.ppt", write("other.ppt", "other")}, stop);

    const std::optional<FileQueue::Claim> first = queue.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0u);
    const std::string replacement = write("new.ppt", "repaired");
    ASSERT_EQ(std::rename(replacement.c_str(), deck.c_str()), 0);

    std::future<std::optional<FileQueue::Claim>> second = std::async(std::launch::async, [&] { return queue.next(); });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second name was handed out at once";
    queue.release(*first);
    const std::optional<FileQueue::Claim> claimed = second.get();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->index, 1u);
    queue.release(*claimed);

    const std::optional<FileQueue::Claim> third = queue.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->index, 2u);
    queue.release(*third);
    EXPECT_FALSE(queue.next());
}

TEST_F(FileQueueTest, AStopReleasesAClaimThatWaits) {
    const std::string deck = write("deck.ppt", "original");
    FileQueue queue({deck, deck}, stop);
    const std::optional<FileQueue::Claim> first = queue.next();
    ASSERT_TRUE(first);
    std::future<std::optional<FileQueue::Claim>> second = std::async(std::launch::async, [&] { return queue.next(); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    stop = true;
    queue.release(*first);
    EXPECT_FALSE(second.get());
}

}  // namespace
}  // namespace trimora::cli
