#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "command/BackupName.h"
#include "command/DeckSearch.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

namespace fs = std::filesystem;

const test::Bytes COMPOUND = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0, 0, 0};
const std::string GETTEXT = "# Translations template\nmsgid \"\"\nmsgstr \"\"\n";

enum class Found { Deck, NotCompound, Ignored };

struct SearchCase {
    const char* name;  // relative to the searched folder
    test::Bytes content;
    Found found;
    const char* backup;  // the first backup name of a deck, relative to the folder
};

test::Bytes text(const std::string& s) { return test::Bytes(s.begin(), s.end()); }

// What the folder search makes of each name and content, and what a repair
// would call the backup of each deck it finds.
TEST(DeckSearch, FindsSkipsAndNamesBackupsByExtension) {
    const SearchCase cases[] = {
        {"q3.ppt", COMPOUND, Found::Deck, "q3 (Backup).ppt"},
        {"sub/Show.PPS", COMPOUND, Found::Deck, "sub/Show (Backup).PPS"},
        {"sub/deep/Corporate.pot", COMPOUND, Found::Deck, "sub/deep/Corporate (Backup).pot"},
        {"Mixed.pPs", COMPOUND, Found::Deck, "Mixed (Backup).pPs"},
        {"a.b.POT", COMPOUND, Found::Deck, "a.b (Backup).POT"},
        // A user's own hidden deck is a deck.
        {".secret.ppt", COMPOUND, Found::Deck, ".secret (Backup).ppt"},
        // Only .pps and .pot are checked: a broken .ppt is reported by its repair.
        {"broken.ppt", text("not a deck"), Found::Deck, "broken (Backup).ppt"},
        {"empty.ppt", {}, Found::Deck, "empty (Backup).ppt"},
        // "(Backup 10)" is never a name this tool gives.
        {"q3 (Backup 10).ppt", COMPOUND, Found::Deck, "q3 (Backup 10) (Backup).ppt"},
        // Same extension, another format.
        {"po/messages.pot", text(GETTEXT), Found::NotCompound, nullptr},
        {"po/EMPTY.POT", {}, Found::NotCompound, nullptr},
        {"short.pps", {0xD0, 0xCF, 0x11}, Found::NotCompound, nullptr},
        // Earlier backups of any of the three, in any case.
        {"q3 (Backup).ppt", COMPOUND, Found::Ignored, nullptr},
        {"sub/Show (Backup 3).PPS", COMPOUND, Found::Ignored, nullptr},
        {"sub/deep/Corporate (Backup 9).pot", text(GETTEXT), Found::Ignored, nullptr},
        // This tool's hidden files beside a deck, whatever they end with.
        {".q3.ppt.trimora-Ab12cd", COMPOUND, Found::Ignored, nullptr},
        {".Show.PPS.trimora-x.PPS", COMPOUND, Found::Ignored, nullptr},
        // Other extensions.
        {"q3.pptx", COMPOUND, Found::Ignored, nullptr},
        {"q3.ppt.bak", COMPOUND, Found::Ignored, nullptr},
        {"notes.txt", COMPOUND, Found::Ignored, nullptr},
        {".ppt", COMPOUND, Found::Ignored, nullptr},
        {"ppt", COMPOUND, Found::Ignored, nullptr},
    };
    test::ScratchDir scratch;
    const std::string root = scratch.file("decks");
    std::vector<std::string> decks;
    std::vector<std::string> notCompound;
    for (const SearchCase& c : cases) {
        const std::string path = root + "/" + c.name;
        fs::create_directories(fs::path(path).parent_path());
        test::writeFileBytes(path, c.content);
        if (c.found == Found::Deck) {
            decks.push_back(path);
            EXPECT_EQ(backupCandidate(path, 0), root + "/" + c.backup) << c.name;
        } else if (c.found == Found::NotCompound) {
            notCompound.push_back(path);
        }
    }
    std::sort(decks.begin(), decks.end());
    std::sort(notCompound.begin(), notCompound.end());

    const DeckSearch search = searchFolder(root);
    EXPECT_EQ(search.error, "");
    EXPECT_EQ(search.decks, decks);
    EXPECT_EQ(search.notCompound, notCompound);
}

TEST(DeckSearch, FollowsNoLinkAndTakesNoFolderForAFile) {
    test::ScratchDir scratch;
    const std::string root = scratch.file("decks");
    const std::string elsewhere = scratch.file("elsewhere");
    fs::create_directories(root);
    fs::create_directories(elsewhere + "/inner.ppt");
    test::writeFileBytes(elsewhere + "/linked.pps", COMPOUND);
    fs::create_directory_symlink(elsewhere, root + "/folder link");
    fs::create_symlink(elsewhere + "/linked.pps", root + "/file link.pps");
    fs::create_directories(root + "/folder.pot");
    test::writeFileBytes(root + "/only.pot", COMPOUND);

    const DeckSearch search = searchFolder(root);
    EXPECT_EQ(search.decks, std::vector<std::string>{root + "/only.pot"});
    EXPECT_TRUE(search.notCompound.empty());
}

TEST(DeckSearch, SaysWhyAFolderCannotBeSearched) {
    test::ScratchDir scratch;
    const DeckSearch search = searchFolder(scratch.file("missing"));
    EXPECT_TRUE(search.error.starts_with("cannot search the folder: ")) << search.error;
    EXPECT_TRUE(search.decks.empty());
}

}  // namespace
}  // namespace trimora
