/*
 * Tests the hidden names used on shared folders, the rule that tells whether such a file is a
 * leftover, and the sweep that deletes leftovers. The rule is checked without touching files, with
 * the clock, host and process check passed in. The sweep runs on real files whose times are set
 * relative to the same fixed clock.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "files/NewFile.h"
#include "files/ShareLeftovers.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

constexpr std::time_t NOW = 2000000000;
constexpr std::time_t DAY = 24 * 60 * 60;

// The 300-character owner is longer than the 255 allowed for the whole name, yet the name must
// still be recognized as that owner's. The owner with tildes checks that the separator may occur
// in the deck's own name without confusing host and pid.
TEST(ShareHiddenName, CarriesThisHostAndProcessAndFitsAFileName) {
    for (const std::string& owner : {std::string("deck.ppt"), std::string(300, 'x'), std::string("a~b~1~c.ppt")}) {
        const std::string name = shareHiddenName(owner);
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name[0], '.');
        const auto parts = parseShareHiddenName(name, owner);
        ASSERT_TRUE(parts.has_value()) << name;
        EXPECT_EQ(parts->host, thisHostName());
        EXPECT_EQ(parts->pid, static_cast<long>(::getpid()));
        // A second name for the same owner must differ, though host and process are the same.
        EXPECT_NE(shareHiddenName(owner), name);
    }
    EXPECT_FALSE(parseShareHiddenName(shareHiddenName("other.ppt"), "deck.ppt").has_value());
}

TEST(ShareLeftover, OnlyOldFilesOfAnotherHostOrADeadProcessGo) {
    const std::string owner = "deck.ppt";
    // Only process 42 counts as running. The entry of another host with that pid is still a
    // leftover, so the answer must not be applied to foreign pids.
    const auto alive = [](long pid) { return pid == 42; };
    const std::string host = "here";
    struct Case {
        std::string entry;
        std::time_t age;
        bool leftover;
    };
    const Case cases[] = {
        {".deck.ppt.trimora~elsewhere~42~abcdefghijkl", 2 * DAY, true},   // another host
        {".deck.ppt.trimora~here~7~abcdefghijkl", 2 * DAY, true},         // a dead process here
        {".deck.ppt.trimora~here~42~abcdefghijkl", 2 * DAY, false},       // a live one here
        {".deck.ppt.trimora~elsewhere~42~abcdefghijkl", DAY - 60, false}, // too recent to judge
        {".deck.ppt.trimora~here~7~abcdefghijkl", DAY, false},            // a day is not older than a day
        // The locked way's names carry neither: age alone decides.
        {randomHiddenName(owner, NEW_FILE_TAG), 2 * DAY, true},
        {randomHiddenName(owner, NEW_FILE_TAG), 60, false},
        // Not ours, or not this deck's.
        {".deck.ppt.trimora~here~7~abc", 2 * DAY, false},
        {".deck.ppt.trimora~here~x7~abcdefghijkl", 2 * DAY, false},
        {".other.ppt.trimora~here~7~abcdefghijkl", 2 * DAY, false},
        {"deck.ppt", 2 * DAY, false},
        {"deck (Backup).ppt", 2 * DAY, false},
    };
    for (const Case& c : cases) {
        // The age becomes a modification time: two days give 2000000000 - 172800 = 1999827200. An
        // age of exactly one day is not enough.
        EXPECT_EQ(isShareLeftover(c.entry, owner, NOW - c.age, NOW, host, alive), c.leftover) << c.entry;
    }
}

TEST(ShareLeftover, SweepRemovesOnlyOldLeftoversOfTheDeck) {
    const test::ScratchDir scratch;
    const std::string host = thisHostName();
    // Far above the highest pid Linux gives out, so no running process can have it.
    const std::string deadOld = ".deck.ppt.trimora~" + host + "~999999999~abcdefghijkl";
    // The test's own pid, which is certain to be alive during the sweep.
    const std::string liveOld = ".deck.ppt.trimora~" + host + "~" + std::to_string(::getpid()) + "~abcdefghijkl";
    const std::string otherNew = ".deck.ppt.trimora~elsewhere~1~abcdefghijkl";
    for (const std::string& name : {deadOld, liveOld, otherNew, std::string("deck.ppt")}) {
        test::writeFileBytes(scratch.file(name), {'x'});
    }
    // Times as the server's clock gave them: now is what a new file got.
    const struct timespec old[2] = {{NOW - 3 * DAY, 0}, {NOW - 3 * DAY, 0}};
    const struct timespec recent[2] = {{NOW - 60, 0}, {NOW - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, scratch.file(deadOld).c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, scratch.file(liveOld).c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, scratch.file(otherNew).c_str(), recent, 0), 0);
    // The deck is as old as the dead leftover, so only its name can save it.
    ASSERT_EQ(::utimensat(AT_FDCWD, scratch.file("deck.ppt").c_str(), old, 0), 0);
    // Gets the fixed clock, as the ages above are relative to it and not to the real time.
    sweepShareLeftovers(scratch.path(), "deck.ppt", NOW);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{liveOld, otherNew, "deck.ppt"}));
}

}  // namespace
}  // namespace trimora
