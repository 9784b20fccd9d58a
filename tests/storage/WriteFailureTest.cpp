#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <filesystem>

#include "StorageTestSupport.h"
#include "errors/Exception.h"
#include "support/CompoundWriter.h"
#include "storage/OLEStorage.h"

namespace trimora {
namespace {

using namespace test;

// A tiny file system of its own, when the test may mount one (as root).
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& path, const char* size) : path(path) {
        std::filesystem::create_directory(path);
        const std::string options = std::string("size=") + size;
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted = false;

private:
    std::string path;
};

// Limits the size of files this process writes; a write past it fails with
// EFBIG (the signal that would kill us is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    sighandler_t previousHandler = SIG_DFL;
};

class WriteFailureTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string input = dir.path("input.ppt");
    std::vector<uint8_t> pictures = patternBytes(300000, 3);

    void SetUp() override {
        CompoundWriter writer(input);
        writer.addStream("Current User", bytesOf("user"));
        writer.addStream("PowerPoint Document", patternBytes(3000, 1));
        writer.addStream("Pictures", pictures);
        writer.commit();
    }

    // Runs the writing half of a repair; returns the exception thrown, if any.
    std::optional<Exception> repairInto(const std::string& output) {
        try {
            OLEStorage storage;
            storage.open(input);
            storage.create(output);
            OLEStream user;
            if (!user.create(storage, "Current User")) {
                ADD_FAILURE() << "create refused";
            }
            user.write(reinterpret_cast<const uint8_t*>("new"), 3);
            storage.copyRemainingElements();
            storage.commit();
        } catch (const Exception& e) {
            return e;
        }
        return std::nullopt;
    }
};

TEST_F(WriteFailureTest, FullFileSystemDuringElementCopyIsAnError) {
    const std::string mountPoint = dir.path("small");
    SmallTmpfs tmpfs(mountPoint, "64k");
    if (!tmpfs.mounted) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root); the file-size-limit test covers the same path";
    }
    const std::optional<Exception> failure = repairInto(mountPoint + "/output.ppt");
    ASSERT_TRUE(failure.has_value()) << "a copy that cannot be written reported success";
    ASSERT_NE(failure->getDetail(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(failure->getDetail()->getCode()), 0x8007001Cu) << failure->getMessage();  // ENOSPC
    EXPECT_NE(failure->getMessage().find(" - copying element [Pictures]]"), std::string::npos) << failure->getMessage();
}

TEST_F(WriteFailureTest, WriteBeyondTheFileSizeLimitIsAnError) {
    const std::string output = dir.path("output.ppt");
    std::optional<Exception> failure;
    {
        FileSizeLimit limit(100000);
        failure = repairInto(output);
    }
    ASSERT_TRUE(failure.has_value()) << "a copy that cannot be written reported success";
    ASSERT_NE(failure->getDetail(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(failure->getDetail()->getCode()), 0x8007001Bu) << failure->getMessage();  // EFBIG
    EXPECT_NE(failure->getMessage().find(" - copying element [Pictures]]"), std::string::npos) << failure->getMessage();
}

// Whatever part of the writing meets the limit (a stream, the copy, or the
// directory written at commit), the failure surfaces as an exception.
TEST_F(WriteFailureTest, EveryLimitEndsInAnExceptionNeverInASilentlyShortFile) {
    for (rlim_t limit : {rlim_t{600}, rlim_t{5000}, rlim_t{250000}, rlim_t{303000}, rlim_t{305000}}) {
        SCOPED_TRACE(limit);
        const std::string output = dir.path("limited-" + std::to_string(limit) + ".ppt");
        std::optional<Exception> failure;
        {
            FileSizeLimit guard(limit);
            failure = repairInto(output);
        }
        if (!failure) {
            // Only a complete file may come out of a run that did not throw.
            const CompoundEntry tree = readCompoundTree(output);
            ASSERT_NE(tree.child("Pictures"), nullptr);
            EXPECT_EQ(tree.child("Pictures")->data, pictures);
        }
    }
}

}  // namespace
}  // namespace trimora
