/*
 * Checks that items given to releaseLater are destroyed on another thread when a BackgroundRelease
 * is supplied, and at once on the calling thread when the pointer to it is null. Witness objects
 * append the id of the destroying thread to a vector that the tests inspect after the
 * BackgroundRelease has left its scope, so its destructor must have finished the pending work by
 * then.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "io/BackgroundRelease.h"
#include "io/TempFile.h"

namespace trimora {
namespace {

// Records on which thread it was destroyed.
struct Witness {
    explicit Witness(std::vector<std::thread::id>& seen) : seen(seen) {}
    ~Witness() { seen.push_back(std::this_thread::get_id()); }
    std::vector<std::thread::id>& seen;
};

TEST(BackgroundRelease, EverythingHandedOverIsDestroyedOnAnotherThreadBeforeItGoes) {
    std::vector<std::thread::id> seen;  // written by one thread at a time: the worker, then us
    {
        BackgroundRelease release;
        for (int i = 0; i < 50; ++i) {
            auto unique = std::make_unique<Witness>(seen);
            releaseLater(&release, unique);
            EXPECT_EQ(unique, nullptr);
            // This is the sole owner, so handing it over passes on the last reference. A second
            // owner would put off the destructor.
            std::shared_ptr<Witness> shared = std::make_shared<Witness>(seen);
            releaseLater(&release, shared);
            EXPECT_EQ(shared, nullptr);
        }
        // A null item has to be accepted, and adds nothing to the count below.
        release.release(nullptr);
    }
    // 50 rounds with two witnesses each give 100 entries.
    ASSERT_EQ(seen.size(), 100u);
    for (const std::thread::id& id : seen) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(BackgroundRelease, WithoutOneTheItemGoesAtOnce) {
    std::vector<std::thread::id> seen;
    auto unique = std::make_unique<Witness>(seen);
    releaseLater(nullptr, unique);
    EXPECT_EQ(unique, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::this_thread::get_id());
    BackgroundRelease unused;  // never started a thread, and ends all the same
}

TEST(BackgroundRelease, ATemporaryFileHandedOverIsGoneOnceTheReleaseIs) {
    std::string path;
    {
        BackgroundRelease release;
        auto file = std::make_unique<TempFile>();
        path = file->getPath();
        ::close(::open(path.c_str(), O_WRONLY));  // reachable while it lives
        releaseLater(&release, file);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
}

}  // namespace
}  // namespace trimora
