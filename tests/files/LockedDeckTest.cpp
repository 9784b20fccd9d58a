/*
 * Checks the life of a LockedDeck: a shared lock while the deck is being repaired, an exclusive
 * one from lockForReplacement, and the states Busy, Changed and Failed when something is in the
 * way. lockedElsewhere plays the other program by locking the same file through a second
 * descriptor. The change tests depend on order: the deck is opened first, altered behind its back,
 * and only then asked to lock for replacement, which must notice the difference.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "io/FileDescriptor.h"
#include "files/LockedDeck.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using State = LockedDeck::State;
using test::Bytes;
using test::writeFileBytes;

const Bytes ORIGINAL = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};

// Another open file description of the file with a lock of the given type,
// as another program (or the driver) would hold it; closed when it fails.
FileDescriptor lockedElsewhere(const std::string& path, short type) {
    // A write lock needs a descriptor open for writing. F_OFD_SETLK locks belong to the open file
    // description, so two of them conflict even inside one process, which lets a single test play
    // both sides.
    FileDescriptor fd(::open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // The zeroed length covers the whole file, and this call does not wait: a conflict gives a
    // closed descriptor at once.
    if (!fd.isOpen() || ::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
        return FileDescriptor();
    }
    return fd;
}

class LockedDeckTest : public ::testing::Test {
protected:
    void SetUp() override { writeFileBytes(path, ORIGINAL); }
    test::ScratchDir scratch;
    std::string path = scratch.file("deck.ppt");
};

TEST_F(LockedDeckTest, SharedWhileRepairedExclusiveForTheReplacement) {
    LockedDeck deck(path);
    ASSERT_EQ(deck.getState(), State::Locked);
    {
        // The driver reads under its own shared lock meanwhile; writers wait.
        const FileDescriptor driver = lockedElsewhere(path, F_RDLCK);
        EXPECT_TRUE(driver.isOpen());
        EXPECT_FALSE(lockedElsewhere(path, F_WRLCK).isOpen());
    }
    // The driver's shared lock ended with the block above; while it was held, this would be Busy.
    ASSERT_EQ(deck.lockForReplacement(), State::Locked);
    EXPECT_FALSE(lockedElsewhere(path, F_RDLCK).isOpen());
    EXPECT_EQ(deck.getWriteError(), 0);
    EXPECT_EQ(::fcntl(deck.getDescriptor(), F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(LockedDeckTest, SomeoneElsesLockMakesItBusy) {
    {
        const FileDescriptor writer = lockedElsewhere(path, F_WRLCK);
        ASSERT_TRUE(writer.isOpen());
        EXPECT_EQ(LockedDeck(path).getState(), State::Busy);
    }
    LockedDeck deck(path);
    ASSERT_EQ(deck.getState(), State::Locked);
    // Two shared locks go together, so this succeeds beside the deck's own, but it stops that one
    // from becoming exclusive.
    const FileDescriptor reader = lockedElsewhere(path, F_RDLCK);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(deck.lockForReplacement(), State::Busy);
}

TEST_F(LockedDeckTest, AnyChangeSinceTheFileWasOpenedIsNoticed) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"appended", [](const std::string& p) { writeFileBytes(p, Bytes(ORIGINAL.size() + 1, 'x')); }},
        {"same size, other time",
         [](const std::string& p) {
             const struct timespec times[2] = {{1300000000, 0}, {1300000000, 0}};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
        {"renamed over",
         [](const std::string& p) {
             writeFileBytes(p + ".new", ORIGINAL);
             ::rename((p + ".new").c_str(), p.c_str());
         }},
        // Writers that put the size and modification time back (touch -r,
        // cp -p, rsync -t) still move the status-change time.
        {"rewritten, times put back",
         [](const std::string& p) {
             // Eight bytes like ORIGINAL, and the same 1200000000 that the loop below sets, so
             // size and modification time give nothing away.
             writeFileBytes(p, {'O', 'R', 'I', 'G', 'I', 'N', 'A', 'L'});
             const struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
        {"attribute added",
         [](const std::string& p) {
             if (::setxattr(p.c_str(), "user.trimora-test", "x", 1, 0) != 0) {
                 ::chmod(p.c_str(), 0604);  // no user attributes here: a mode change moves it too
             }
         }},
        {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }},
        {"moved away, a link in its place",
         [](const std::string& p) {
             // The link leads to a regular file with the same bytes, so neither its contents nor
             // its size can tell it from the deck.
             writeFileBytes(p + ".other", ORIGINAL);
             ::rename(p.c_str(), (p + ".moved").c_str());
             ::symlink((p + ".other").c_str(), p.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path, ORIGINAL);
        const struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // Opened after the times are set, since setting them is itself a change; what the deck
        // looks like now is what lockForReplacement compares with.
        LockedDeck deck(path);
        ASSERT_EQ(deck.getState(), State::Locked);
        c.change(path);
        EXPECT_EQ(deck.lockForReplacement(), State::Changed);
        ::unlink(path.c_str());
    }
}

TEST_F(LockedDeckTest, AChangeAfterTheLockForReplacementIsNoticedUntilAccepted) {
    LockedDeck deck(path);
    ASSERT_EQ(deck.lockForReplacement(), State::Locked);
    EXPECT_TRUE(deck.isUnchanged());
    // Whoever ignores locks (or we, overwriting it) changes its status.
    ASSERT_EQ(::fchmod(deck.getDescriptor(), 0604), 0);
    EXPECT_FALSE(deck.isUnchanged());
    EXPECT_TRUE(deck.isStillNamed());
    deck.acceptOwnChanges();
    EXPECT_TRUE(deck.isUnchanged());
}

TEST_F(LockedDeckTest, WhatCannotBeOpenedAsARegularFileFails) {
    const std::string fifo = scratch.file("fifo");
    // Opening a fifo only for reading waits for a writer unless told not to block, so an open that
    // waits would hang here instead of giving EINVAL.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;
    };
    for (const Case& c : {Case{scratch.file("missing.ppt"), ENOENT}, Case{scratch.path(), EISDIR}, Case{fifo, EINVAL}}) {
        SCOPED_TRACE(c.path);
        LockedDeck deck(c.path);
        EXPECT_EQ(deck.getState(), State::Failed);
        EXPECT_EQ(deck.getError(), c.error);
        // A deck that never opened stays Failed; asking for the second lock must not hide the
        // first error.
        EXPECT_EQ(deck.lockForReplacement(), State::Failed);
    }
}

}  // namespace
}  // namespace trimora
