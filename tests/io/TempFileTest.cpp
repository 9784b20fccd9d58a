#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "FakeStreams.h"
#include "TempDirectory.h"
#include "errors/Exception.h"
#include "errors/HResult.h"
#include "io/TempFile.h"

namespace trimora {
namespace {

using testing::StartsWith;
using Bytes = std::vector<uint8_t>;

class TempFileTest : public testing_io::PrivateTmpdirTest {};

bool exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

TEST_F(TempFileTest, NewFileIsEmptyPrivateAndNamedTrmInTheTemporaryFolder) {
    TempFile file;
    std::filesystem::path path(file.getPath());
    EXPECT_EQ(path.parent_path().string(), folder);
    EXPECT_THAT(path.filename().string(), StartsWith("trm"));
    struct stat status {};
    ASSERT_EQ(stat(file.getPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(file.getSize(), 0);
    EXPECT_EQ(file.getSize64(), 0);
}

TEST_F(TempFileTest, TemporaryFolderFallsBackToTmp) {
    std::string notAFolder = folder + "/plain-file";
    { FileOutputStream touch(notAFolder); }
    struct Case {
        std::optional<std::string> tmpdir;  // none: unset
        std::string expected;
    };
    const Case cases[] = {
        {folder, folder},
        {folder + "///", folder},
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {"/no/such/folder", "/tmp"},
        {notAFolder, "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        if (c.tmpdir) {
            setenv("TMPDIR", c.tmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        EXPECT_EQ(temporaryFolder(), c.expected);
    }
}

TEST_F(TempFileTest, DestructionRemovesTheFile) {
    std::string path;
    {
        TempFile file;
        path = file.getPath();
        FileOutputStream out(path);
        out.writeByte(1);
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(filesInFolder(), 0u);
}

TEST_F(TempFileTest, ExceptionUnwindingRemovesTheFile) {
    std::string path;
    try {
        TempFile file;
        path = file.getPath();
        ASSERT_TRUE(exists(path));
        throw IOException(stringDetail("repair failed"));
    } catch (const IOException&) {
    }
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(exists(path));

    try {
        auto owned = std::make_unique<TempFile>();
        path = owned->getPath();
        throw std::runtime_error("not one of ours");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(filesInFolder(), 0u);
}

TEST_F(TempFileTest, PathsAreNeverShared) {
    std::vector<std::unique_ptr<TempFile>> files;
    std::set<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        files.push_back(std::make_unique<TempFile>());
        paths.insert(files.back()->getPath());
    }
    EXPECT_EQ(paths.size(), files.size());
    EXPECT_EQ(filesInFolder(), files.size());
    files.clear();
    EXPECT_EQ(filesInFolder(), 0u);
}

TEST_F(TempFileTest, SizeIsWhatTheFileSystemReports) {
    TempFile file;
    Bytes data = testing_io::randomBytes(5000);
    {
        FileOutputStream out(file.getPath());
        out.write(data.data(), 5000);
    }
    EXPECT_EQ(file.getSize(), 5000);
    EXPECT_EQ(file.getSize64(), 5000);
}

TEST_F(TempFileTest, SizeOfAVanishedFileNamesErrnoAndPath) {
    TempFile file;
    ASSERT_EQ(unlink(file.getPath().c_str()), 0);
    try {
        file.getSize();
        FAIL() << "size of a missing file";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.getMessage(), "File not found [[errno(2) - No such file or directory," + file.getPath() + "]]");
    }
    // Destroying it now must not fail either.
}

TEST_F(TempFileTest, SizeBeyondTwoGibibytesIsNotTruncated) {
    TempFile file;
    // A sparse file: no disk space is used.
    ASSERT_EQ(truncate(file.getPath().c_str(), (int64_t{1} << 32) + 5), 0);
    EXPECT_EQ(file.getSize64(), (int64_t{1} << 32) + 5);
    try {
        file.getSize();
        FAIL() << "a size above 2 GiB was returned as 32 bits";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getDetail()->getText(),
                  "[errno(75) - Value too large for defined data type," + file.getPath() + "]");
    }
}

TEST_F(TempFileTest, InputStreamReadsTheFileAndLeavesItInPlace) {
    TempFile file;
    {
        FileOutputStream out(file.getPath());
        const uint8_t data[] = {0xFF, 7, 8, 9};
        out.write(data, 4);
    }
    {
        TempFileInputStream in(file);
        EXPECT_EQ(in.readByte(), 255);
        in.close();  // does nothing: the stream stays readable
        in.open();
        uint8_t buffer[8] = {};
        EXPECT_EQ(in.read(buffer, 8), 3u);
        EXPECT_EQ(in.tell(), 4);
        in.seek(1, SEEK_FROM_BEGIN);
        EXPECT_EQ(in.readByte(), 7);
    }
    EXPECT_TRUE(exists(file.getPath()));
    EXPECT_EQ(file.getSize(), 4);
}

TEST_F(TempFileTest, InputStreamOnAVanishedFileIsFileNotFound) {
    TempFile file;
    ASSERT_EQ(unlink(file.getPath().c_str()), 0);
    EXPECT_THROW(TempFileInputStream in(file), FileNotFoundException);
}

TEST_F(TempFileTest, FolderThatRefusesFilesGivesTheSystemsErrorAsHresult) {
    // Even root cannot create files in /proc.
    setenv("TMPDIR", "/proc", 1);
    try {
        TempFile file;
        GTEST_SKIP() << "this system let a file be created in /proc: " << file.getPath();
    } catch (const TempFileCreationException& e) {
        uint32_t code = static_cast<uint32_t>(e.getDetail()->getCode());
        EXPECT_EQ(hresult::facility(code), hresult::FACILITY_WIN32);
        EXPECT_EQ(code, hresult::fromErrno(static_cast<int>(code & 0xFFFF)));
        EXPECT_EQ(e.getMessage(), "Temporary file creation failed [" + HRESULTErrorDetail(code, "").getText() + "]");
        EXPECT_THAT(e.getMessage(), StartsWith("Temporary file creation failed [HRESULT(8007"));
        EXPECT_THAT(e.getMessage(), testing::Not(testing::EndsWith(")]")));  // the system's text is there
    }
}

}  // namespace
}  // namespace trimora
