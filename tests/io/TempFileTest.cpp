/*
 * Checks the life of temporary files: where they are created, what their paths allow, how their
 * size is reported and that nothing stays behind. Several tests loop over KINDS to hold files
 * without a directory entry and files with one to the same rules. The fixture's private TMPDIR
 * makes exact entry counts possible, and /proc/self/fd shows files that have no name but are still
 * held open. Tests that depend on unnamed files first probe the folder and skip where its file
 * system lacks them.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "FakeStreams.h"
#include "TempDirectory.h"
#include "errors/Exception.h"
#include "errors/HResult.h"
#include "io/FileDescriptor.h"
#include "io/TempFile.h"

namespace trimora {
namespace {

using testing::StartsWith;
using Bytes = std::vector<uint8_t>;

// The kind a file system without unnamed files gets.
class NamedTempFile : public TempFile {
public:
    NamedTempFile() : TempFile(NamedKind{}) {}
};

// One row of the table the tests loop over. `make` is a factory because each test needs its own
// files, created after SetUp() has redirected TMPDIR; `named` is the expected isNamed().
struct Kind {
    const char* name;
    std::function<std::unique_ptr<TempFile>()> make;
    bool named;
};

const Kind KINDS[] = {
    {"unnamed", [] { return std::make_unique<TempFile>(); }, false},
    {"named", [] { return std::make_unique<NamedTempFile>(); }, true},
};

// stat() follows links, so this also works for a /proc/self/fd path whose file has no directory
// entry.
bool exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Gives an empty string when the link cannot be read, which then matches no folder prefix.
std::string linkTarget(const std::string& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// Whether some descriptor of this process still holds a file of `folder`.
bool anyDescriptorInFolder(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The added slash keeps a sibling folder whose name merely begins with the same characters
        // from matching.
        if (linkTarget(entry.path().string()).starts_with(folder + "/")) {
            return true;
        }
    }
    return false;
}

// Asks by trying: O_TMPFILE takes a folder instead of a file name and fails where the file system
// does not support it. The probe creates no directory entry, so it does not disturb later counts.
bool offersUnnamedFiles(const std::string& folder) {
    FileDescriptor probe(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    return probe.isOpen();
}

class TempFileTest : public testing_io::PrivateTmpdirTest {
protected:
    // Where the folder's file system has no unnamed files, the caller skips.
    bool skipWithoutUnnamedFiles() const { return !offersUnnamedFiles(folder); }

    // Gone for good: no name in the folder and no descriptor keeping the inode.
    void expectNothingLeft() {
        EXPECT_EQ(filesInFolder(), 0u);
        EXPECT_FALSE(anyDescriptorInFolder(folder));
    }
};

TEST_F(TempFileTest, NewFileIsEmptyPrivateAndNamedOnlyWhenItMustBe) {
    if (skipWithoutUnnamedFiles()) {
        GTEST_SKIP() << "no unnamed files in " << folder;
    }
    // `file` dies at the end of each round, so the exact counts of 0 and 1 below hold for
    // whichever kind comes next.
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        auto file = kind.make();
        EXPECT_EQ(file->isNamed(), kind.named);
        struct stat status {};
        ASSERT_EQ(stat(file->getPath().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(file->getSize(), 0);
        EXPECT_EQ(file->getSize64(), 0);
        if (kind.named) {
            std::filesystem::path path(file->getPath());
            EXPECT_EQ(path.parent_path().string(), folder);
            EXPECT_THAT(path.filename().string(), StartsWith("trm"));
            EXPECT_EQ(filesInFolder(), 1u);
        } else {
            EXPECT_THAT(file->getPath(), StartsWith("/proc/self/fd/"));
            EXPECT_THAT(linkTarget(file->getPath()), StartsWith(folder + "/"));
            // A link count of 0 proves that no directory entry exists anywhere, not just that none
            // is in this folder.
            EXPECT_EQ(status.st_nlink, 0u);
            EXPECT_EQ(filesInFolder(), 0u);
        }
    }
}

TEST_F(TempFileTest, TemporaryFolderFallsBackToTmp) {
    // A path that exists but is a regular file, to show that existence alone does not make TMPDIR
    // usable.
    std::string notAFolder = folder + "/plain-file";
    { FileOutputStream touch(notAFolder); }
    struct Case {
        std::optional<std::string> tmpdir;  // none: unset
        std::string expected;
    };
    // Trailing slashes are dropped, so "<folder>///" gives "<folder>". An unset, empty or missing
    // value and one that is not a folder give /tmp.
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
        // The variable is changed between calls within one process, so a result remembered from an
        // earlier call would fail here.
        EXPECT_EQ(temporaryFolder(), c.expected);
    }
}

TEST_F(TempFileTest, DestructionRemovesTheFile) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        {
            // Locals are destroyed in reverse order: `out` goes before `file`, and both are gone
            // when the folder is checked after the block.
            auto file = kind.make();
            FileOutputStream out(file->getPath());
            out.writeByte(1);
        }
        expectNothingLeft();
    }
}

TEST_F(TempFileTest, ExceptionUnwindingRemovesTheFile) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        try {
            auto file = kind.make();
            ASSERT_TRUE(exists(file->getPath()));
            throw IOException(stringDetail("repair failed"));
        } catch (const IOException&) {
        }
        expectNothingLeft();
        // The second round throws a type from outside the project's own exceptions, since removal
        // must come from unwinding and not from a particular handler.
        try {
            auto file = kind.make();
            throw std::runtime_error("not one of ours");
        } catch (const std::runtime_error&) {
        }
        expectNothingLeft();
    }
}

TEST_F(TempFileTest, KilledProcessLeavesNothingBehind) {
    if (skipWithoutUnnamedFiles()) {
        GTEST_SKIP() << "no unnamed files in " << folder;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through the signal that ends it: SIGKILL if its data was written, SIGTERM
    // if not. A gtest assertion here would be recorded only in the child's copy of the test state
    // and be lost.
    if (child == 0) {
        TempFile file;
        FileDescriptor fd(::open(file.getPath().c_str(), O_WRONLY | O_CLOEXEC));
        const char data[4096] = {};
        const bool written = fd.isOpen() && writeAll(fd.get(), data, sizeof data) == 0;
        // No destructor runs past this point.
        raise(written ? SIGKILL : SIGTERM);
        // Reached only if the raised signal did not end the process; _exit() then keeps the child
        // from running on into the parent's tests.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the child could not write its file";
    EXPECT_EQ(filesInFolder(), 0u);
}

TEST_F(TempFileTest, PathsAreNeverShared) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        // The files are kept alive together, because a path may well be reused once its file is
        // gone. The set drops duplicates, so 200 files must give 200 entries.
        std::vector<std::unique_ptr<TempFile>> files;
        std::set<std::string> paths;
        for (int i = 0; i < 200; ++i) {
            files.push_back(kind.make());
            paths.insert(files.back()->getPath());
        }
        EXPECT_EQ(paths.size(), files.size());
        files.clear();
        expectNothingLeft();
    }
}

// The compound-file writer and reader open a TempFile's path this way.
TEST_F(TempFileTest, PathReopensTheFileWithLocksAndStatSeesItsSize) {
    // Turns the boolean result into an error number, with 0 for success, so that a refusal can be
    // told from other failures.
    auto lock = [](int fd, short type) { return lockWholeFile(fd, type) ? 0 : errno; };
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        auto file = kind.make();
        const std::string path = file->getPath();
        {
            // These flags include O_CREAT and O_TRUNC, so the path has to accept them even when it
            // is a /proc link to a file without a name.
            FileDescriptor writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600));
            ASSERT_TRUE(writer.isOpen()) << errno;
            EXPECT_EQ(lock(writer.get(), F_WRLCK), 0);
            // The rival is opened by the same process. Classic fcntl() record locks belong to the
            // process and would not conflict here, so the refusal shows that the lock is tied to
            // the open file. It is opened without O_TRUNC so as not to cut the writer's file.
            FileDescriptor rival(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(rival.isOpen());
            const int refused = lock(rival.get(), F_WRLCK);
            // POSIX allows either error number for a lock held by someone else.
            EXPECT_TRUE(refused == EAGAIN || refused == EACCES) << "a second writer got the lock: " << refused;
            const std::vector<char> data(5000, 'x');
            EXPECT_EQ(writeAll(writer.get(), data.data(), data.size()), 0);
        }
        EXPECT_EQ(file->getSize(), 5000);
        {
            FileDescriptor reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(reader.isOpen());
            EXPECT_EQ(lock(reader.get(), F_RDLCK), 0);
            char first = 0;
            EXPECT_EQ(::read(reader.get(), &first, 1), 1);
            EXPECT_EQ(first, 'x');
        }
        { FileOutputStream truncating(path); }
        EXPECT_EQ(file->getSize64(), 0);
    }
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
    // The named kind is needed here, as a file without a directory entry could not be made to
    // vanish by unlink().
    NamedTempFile file;
    ASSERT_EQ(unlink(file.getPath().c_str()), 0);
    try {
        file.getSize();
        FAIL() << "size of a missing file";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.getMessage(), "File not found [[errno(2) - No such file or directory," + file.getPath() + "]]");
    }
    EXPECT_THROW(TempFileInputStream in(file), FileNotFoundException);
    // Destroying it now must not fail either.
}

TEST_F(TempFileTest, UnnamedFileCannotBeRemovedByItsPath) {
    if (skipWithoutUnnamedFiles()) {
        GTEST_SKIP() << "no unnamed files in " << folder;
    }
    TempFile file;
    // The path is an entry of /proc, which does not let descriptors' links be unlinked; the file
    // stays usable through it.
    EXPECT_NE(unlink(file.getPath().c_str()), 0);
    EXPECT_EQ(file.getSize(), 0);
    TempFileInputStream in(file);
    EXPECT_EQ(in.readByte(), -1);
}

TEST_F(TempFileTest, SizeBeyondTwoGibibytesIsNotTruncated) {
    // The size set below is 4294967301 bytes. Cut to 32 bits it would read as 5, a believable
    // wrong answer, so getSize() has to throw and leave such sizes to getSize64().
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
        // The first byte is 0xFF because readByte() returns -1 at the end: it must arrive as 255
        // and not be sign-extended into the end marker.
        const uint8_t data[] = {0xFF, 7, 8, 9};
        out.write(data, 4);
    }
    {
        TempFileInputStream in(file);
        EXPECT_EQ(in.readByte(), 255);
        in.close();  // does nothing: the stream stays readable
        in.open();
        uint8_t buffer[8] = {};
        // One of the four bytes has been read, so a request for eight returns the three left and
        // the position becomes 4.
        EXPECT_EQ(in.read(buffer, 8), 3u);
        EXPECT_EQ(in.tell(), 4);
        in.seek(1, SEEK_FROM_BEGIN);
        EXPECT_EQ(in.readByte(), 7);
    }
    EXPECT_TRUE(exists(file.getPath()));
    EXPECT_EQ(file.getSize(), 4);
}

TEST_F(TempFileTest, FileInAGivenFolderOrElseInTheTemporaryFolder) {
    if (skipWithoutUnnamedFiles()) {
        GTEST_SKIP() << "no unnamed files in " << folder;
    }
    const std::string near = folder + "/near";
    ASSERT_EQ(mkdir(near.c_str(), 0700), 0);
    struct Case {
        std::string asked;
        std::string expected;
    };
    // A folder that is missing, refuses files or is empty as a string sends the file to the
    // temporary folder, without an error to the caller.
    const Case cases[] = {
        {near, near},
        {near + "/missing", folder},
        {"/proc", folder},  // no files at all there
        {"", folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        TempFile file(c.asked);
        EXPECT_FALSE(file.isNamed());
        // An unnamed file has no visible entry to look for, so its folder is taken from the target
        // of its descriptor link.
        EXPECT_EQ(std::filesystem::path(linkTarget(file.getPath())).parent_path().string(), c.expected);
        EXPECT_EQ(file.getSize(), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(near));
    EXPECT_EQ(filesInFolder(), 1u);  // only "near"
}

// /proc is an existing folder, so it is not replaced by /tmp as a missing one would be, and the
// failure comes from creating the file itself.
TEST_F(TempFileTest, FolderThatRefusesFilesGivesTheSystemsErrorAsHresult) {
    // Even root cannot create files in /proc.
    setenv("TMPDIR", "/proc", 1);
    try {
        TempFile file;
        GTEST_SKIP() << "this system let a file be created in /proc: " << file.getPath();
    } catch (const TempFileCreationException& e) {
        uint32_t code = static_cast<uint32_t>(e.getDetail()->getCode());
        EXPECT_EQ(hresult::facility(code), hresult::FACILITY_WIN32);
        // The low 16 bits hold the system error, so rebuilding the HRESULT from them must give the
        // same code. Error 2, for example, would be 0x80070002: the failure bit, facility 7 and
        // the number.
        EXPECT_EQ(code, hresult::fromErrno(static_cast<int>(code & 0xFFFF)));
        EXPECT_EQ(e.getMessage(), "Temporary file creation failed [" + HRESULTErrorDetail(code, "").getText() + "]");
        EXPECT_THAT(e.getMessage(), StartsWith("Temporary file creation failed [HRESULT(8007"));
        EXPECT_THAT(e.getMessage(), testing::Not(testing::EndsWith(")]")));  // the system's text is there
    }
}

}  // namespace
}  // namespace trimora
