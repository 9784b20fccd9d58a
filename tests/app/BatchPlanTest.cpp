// Which files a batch repairs, and how the path box describes what was given.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/BatchPlan.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BatchPlanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = scratch.file("decks");
        std::filesystem::create_directories(folder + "/sub");
        for (const char* name : {"b.ppt", "a.ppt", "sub/c.ppt", "a (Backup).ppt", "notes.txt"}) {
            touch(folder + "/" + name);
        }
        // A gettext template shares the extension: skipped and counted.
        test::writeFileBytes(folder + "/messages.pot", test::Bytes{'m', 's', 'g', 'i', 'd'});
    }

    static void touch(const std::string& path) { test::writeFileBytes(path, test::Bytes{'p', 'p', 't'}); }

    test::ScratchDir scratch;
    std::string folder;
};

TEST_F(BatchPlanTest, ItemsInTheOrderGivenFoldersSortedEachFileOnce)
{
    const std::string loose = scratch.file("z.ppt");
    touch(loose);
    const std::string missing = scratch.file("gone.ppt");
    // The same file by another name, and one found in the folder named again.
    const std::string alias = scratch.path() + "/./z.ppt";

    const BatchPlan plan = planBatch({loose, folder, alias, folder + "/b.ppt", missing, missing, folder});

    EXPECT_THAT(plan.files, ElementsAre(loose, folder + "/a.ppt", folder + "/b.ppt", folder + "/sub/c.ppt", missing));
    EXPECT_EQ(plan.skipped, 2U) << "the template is skipped each time its folder is searched";
    EXPECT_THAT(plan.problems, IsEmpty());
}

// Items are taken exactly as given: a name with blanks around it is another
// name, not the trimmed one.
TEST_F(BatchPlanTest, PathsAreUsedExactlyAsGiven)
{
    const std::string blank = scratch.file(" spaced.ppt ");
    touch(blank);
    touch(scratch.file("spaced.ppt"));

    const BatchPlan plan = planBatch({blank, scratch.file("spaced.ppt")});

    EXPECT_THAT(plan.files, ElementsAre(blank, scratch.file("spaced.ppt")));
}

TEST_F(BatchPlanTest, DescriptionNamesOnePathOrCountsFilesAndFolders)
{
    const std::string file = folder + "/a.ppt";
    const std::string other = folder + "/b.ppt";
    struct Case {
        std::vector<std::string> items;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{file}, file},
        {{folder}, folder},
        {{file, other}, "2 files"},
        {{file, other, scratch.file("missing.ppt")}, "3 files"},
        {{folder, folder + "/sub"}, "2 folders"},
        {{file, folder, other}, "2 files and 1 folder"},
        {{folder, file, folder + "/sub"}, "1 file and 2 folders"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeItems(c.items), c.expected);
    }
}

}  // namespace
}  // namespace trimora
