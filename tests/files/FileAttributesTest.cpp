/*
 * Checks how a new file is given a deck's permissions, access control list and user attributes
 * without letting in more people than the deck did. The first two tests feed tables of modes and
 * hand-built list bytes to narrowedMode and narrowListGroup and touch no files. The fixture's test
 * sets up a folder, a deck and a fresh file, lets giveAccessOf carry the access over, then reads
 * mode and attributes back through the descriptors. Lists for both kinds of test are built by
 * listOf.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/FileAttributes.h"
#include "io/FileDescriptor.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

constexpr char ACCESS_LIST[] = "system.posix_acl_access";
constexpr char DEFAULT_LIST[] = "system.posix_acl_default";

enum Tag : uint16_t { USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20 };

struct Entry {
    uint16_t tag;
    uint16_t perm;
    // Only USER and GROUP entries name somebody; the others carry this undefined id, so the tables
    // can leave it out.
    uint32_t id = 0xFFFFFFFF;
};

// An access control list as the kernel keeps it in an attribute.
std::string listOf(const std::vector<Entry>& entries, uint32_t version = 2) {
    std::string bytes;
    auto put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    // Little-endian throughout: a 4-byte version, then 8 bytes an entry. listOf({{USER_OBJ, 6}})
    // gives 02 00 00 00, 01 00, 06 00, FF FF FF FF. Entries keep the order given, and the kernel
    // takes a list only when its tags come in the order of Tag.
    put(version, 4);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return bytes;
}

uint16_t permOf(const std::string& list, uint16_t tag) {
    // Starts past the version and looks at whole entries only, so a torn list is read up to its
    // last complete entry, and an empty string gives 0xFFFF, which no entry in these tables has as
    // its permissions.
    for (size_t at = 4; at + 8 <= list.size(); at += 8) {
        if ((static_cast<uint8_t>(list[at]) | static_cast<uint8_t>(list[at + 1]) << 8) == tag) {
            return static_cast<uint16_t>(static_cast<uint8_t>(list[at + 2]) | static_cast<uint8_t>(list[at + 3]) << 8);
        }
    }
    return 0xFFFF;
}

std::optional<std::string> attribute(int fd, const char* name) {
    // A value longer than 4096 bytes fails with ERANGE and comes back as nullopt, as a missing
    // attribute does; an attribute that is there but empty gives an empty string.
    std::string value(4096, '\0');
    const ssize_t size = ::fgetxattr(fd, name, value.data(), value.size());
    if (size < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<size_t>(size));
    return value;
}

TEST(NarrowedMode, KeepsWhatIsKeptAndNeverWidensWhatIsNot) {
    struct Case {
        mode_t deck;
        bool ownerKept, groupKept, listHasMask;
        mode_t expected;
    };
    // A group that is not kept has its bits ANDed with those of others: 0664 gives 6 & 4 = 4, so
    // 0644, and 0606 stays since 0 & 6 = 0. The sticky bit in 01770 is no set-id bit and stays.
    const Case cases[] = {
        {0640, true, true, false, 0640},
        {06750, true, true, false, 06750},
        // Set-id bits go whenever owner or group differ.
        {06750, false, true, false, 0750},
        {04755, true, false, false, 0755},
        // The new file's group gets no more than the deck gave others.
        {0660, false, false, false, 0600},
        {0664, false, false, false, 0644},
        {0674, true, false, false, 0644},
        {0606, false, false, false, 0606},
        // With a masked list, the bits show the mask; the list narrows its own entry.
        {0660, false, false, true, 0660},
        {01770, false, false, false, 01700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.deck << " owner " << c.ownerKept << " group " << c.groupKept
                                        << " mask " << c.listHasMask);
        EXPECT_EQ(narrowedMode(c.deck, c.ownerKept, c.groupKept, c.listHasMask), c.expected);
    }
}

TEST(NarrowListGroup, LimitsTheOwningGroupToOthersAndRejectsWhatIsNoList) {
    struct Case {
        const char* name;
        std::string list;
        bool valid;
        uint16_t group;  // after narrowing
        bool hasMask;
    };
    // The owning group's entry is ANDed with the one for others: 6 & 4 = 4, 7 & 0 = 0, 6 & 2 = 2.
    // Three entries take 4 + 3 * 8 = 28 bytes, so cutting at 27 tears the last one while the
    // group's entry at offset 12 stays readable.
    const Case cases[] = {
        {"masked list", listOf({{USER_OBJ, 6}, {USER, 6, 1234}, {GROUP_OBJ, 6}, {MASK, 6}, {OTHER, 4}}), true, 4, true},
        {"others get nothing", listOf({{USER_OBJ, 6}, {USER, 4, 7}, {GROUP_OBJ, 7}, {MASK, 7}, {OTHER, 0}}), true, 0,
         true},
        {"no mask", listOf({{USER_OBJ, 6}, {GROUP_OBJ, 6}, {OTHER, 2}}), true, 2, false},
        {"wrong version", listOf({{USER_OBJ, 6}, {GROUP_OBJ, 6}, {OTHER, 0}}, 1), false, 6, false},
        {"torn entry", listOf({{USER_OBJ, 6}, {GROUP_OBJ, 6}, {OTHER, 0}}).substr(0, 27), false, 6, false},
        {"no other entry", listOf({{USER_OBJ, 6}, {GROUP_OBJ, 6}}), false, 6, false},
        {"empty", std::string(), false, 0xFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = c.list;
        // Starts as the opposite of the expected answer, so a valid list passes only if
        // narrowListGroup really sets it.
        bool hasMask = !c.hasMask;
        EXPECT_EQ(narrowListGroup(list, hasMask), c.valid);
        EXPECT_EQ(permOf(list, GROUP_OBJ), c.group);
        if (c.valid) {
            EXPECT_EQ(hasMask, c.hasMask);
        } else {
            EXPECT_EQ(list, c.list);
        }
    }
}

// A deck and a new file made as the tool makes one (mode 0600) in a folder
// that may have a default list, then given the deck's access.
class GiveAccess : public ::testing::Test {
protected:
    // False when this file system has no access control lists.
    bool setList(const std::string& path, const char* name, const std::string& list) {
        if (::setxattr(path.c_str(), name, list.data(), list.size(), 0) == 0) {
            return true;
        }
        EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << errno;
        return false;
    }

    test::ScratchDir scratch;
};

TEST_F(GiveAccess, ListAndUserAttributesEndExactlyAsTheDecks) {
    const std::string named = listOf({{USER_OBJ, 6}, {USER, 4, 4321}, {GROUP_OBJ, 4}, {MASK, 4}, {OTHER, 0}});
    const std::string inherited =
        listOf({{USER_OBJ, 7}, {USER, 6, 1234}, {GROUP_OBJ, 5}, {GROUP, 7, 999}, {MASK, 7}, {OTHER, 5}});
    struct Case {
        const char* name;
        std::optional<std::string> deckList;
        std::optional<std::string> folderDefault;
        mode_t deckMode;
    };
    const Case cases[] = {
        {"no list, folder default", std::nullopt, inherited, 0640},
        {"list, no folder default", named, std::nullopt, 0640},
        {"list, other folder default", named, inherited, 0640},
        {"no lists, set-id bits", std::nullopt, std::nullopt, 02750},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = scratch.file("folder" + std::to_string(index++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        if (c.folderDefault && !setList(folder, DEFAULT_LIST, *c.folderDefault)) {
            GTEST_SKIP() << "no access control lists on this file system";
        }
        const std::string deckPath = folder + "/deck.ppt";
        test::writeFileBytes(deckPath, {1, 2, 3});
        ::removexattr(deckPath.c_str(), ACCESS_LIST);  // what the folder gave it
        // Done before the list is set: on a file with a list, chmod would write the group bits
        // into its mask. The named list shows as 0640 by itself (owner 6, mask 4, others 0).
        ASSERT_EQ(::chmod(deckPath.c_str(), c.deckMode), 0);
        if (c.deckList && !setList(deckPath, ACCESS_LIST, *c.deckList)) {
            GTEST_SKIP() << "no access control lists on this file system";
        }
        const bool userAttributes = ::setxattr(deckPath.c_str(), "user.keep", "deck", 4, 0) == 0;
        const FileDescriptor deck(::open(deckPath.c_str(), O_RDONLY | O_CLOEXEC));
        // Made in the same folder, so it has already inherited the default list, if there is one,
        // and giveAccessOf has to replace or remove it.
        const FileDescriptor fresh(::open((folder + "/new").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(deck.isOpen() && fresh.isOpen());
        if (userAttributes) {
            ASSERT_EQ(::fsetxattr(fresh.get(), "user.stale", "x", 1, 0), 0);
            ASSERT_EQ(::fsetxattr(fresh.get(), "user.keep", "other", 5, 0), 0);
        }
        struct stat info {};
        ASSERT_EQ(::fstat(deck.get(), &info), 0);

        const GivenAccess given = giveAccessOf(info, deck.get(), fresh.get(), OwnerRule::Exact);
        ASSERT_EQ(given.error, 0);
        EXPECT_TRUE(given.ownerKept && given.groupKept);
        struct stat result {};
        ASSERT_EQ(::fstat(fresh.get(), &result), 0);
        EXPECT_EQ(result.st_mode & 07777, c.deckMode & 07777);
        EXPECT_EQ(given.mode, c.deckMode & 07777);
        // Compared as raw bytes; where the deck has no list the right side is nullopt, so an
        // inherited list left on the new file fails here.
        EXPECT_EQ(attribute(fresh.get(), ACCESS_LIST), attribute(deck.get(), ACCESS_LIST));
        if (userAttributes) {
            EXPECT_EQ(attribute(fresh.get(), "user.keep"), std::optional<std::string>("deck"));
            EXPECT_EQ(attribute(fresh.get(), "user.stale"), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace trimora
