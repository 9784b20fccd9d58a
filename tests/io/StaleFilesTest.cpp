#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "io/FileDescriptor.h"
#include "io/StaleFiles.h"
#include "io/TempDirectory.h"
#include "io/TempFile.h"

namespace trimora {
namespace {

std::set<std::string> namesIn(const std::string& where) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(where)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

class StaleFiles : public testing_io::PrivateTmpdirTest {};

// What a killed run left is swept; a live run's file, another program's file
// and anything that is not a plain file of ours stay, whatever its name.
TEST_F(StaleFiles, OnlyOurUnheldFilesAreSwept) {
    writeText(folder + "/trm123456.trimora", "left by a killed run");
    writeText(folder + "/trm654321.trimora", "held by a live run");
    writeText(folder + "/trm111111", "another program's temporary file");
    writeText(folder + "/target", "what a planted link points to");
    ASSERT_EQ(::symlink("target", (folder + "/trm222222.trimora").c_str()), 0);
    ASSERT_EQ(::mkdir((folder + "/trm333333.trimora").c_str(), 0700), 0);

    FileDescriptor live(::open((folder + "/trm654321.trimora").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(live.isOpen());
    ASSERT_TRUE(markInUse(live.get()));

    FileDescriptor listing(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(listing.isOpen());
    sweepStaleFiles(listing.get(), isTempFileName);

    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"trm654321.trimora", "trm111111", "target",
                                                      "trm222222.trimora", "trm333333.trimora"}));

    // Once its run is gone, the formerly live file is stale too.
    live = FileDescriptor();
    sweepStaleFiles(listing.get(), isTempFileName);
    EXPECT_EQ(namesIn(folder).count("trm654321.trimora"), 0U);
    EXPECT_EQ(namesIn(folder).count("trm111111"), 1U);
}

}  // namespace
}  // namespace trimora
