/*
 * Opens compound files for libgsf to read or write, and closes the written ones with their errors
 * reported. An input is locked and checked before libgsf sees it, and the names libgsf then
 * reports are compared with those the check found. An output is locked before it is emptied, and
 * is closed from the top down: root storage, sink, stdio stream. Ownership of the descriptor
 * passes from FileDescriptor to FILE once fdopen has succeeded. GLib warnings raised while
 * parsing, creating or closing count as failures, even when the call itself reports success.
 */
#include "storage/CompoundIO.h"

#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "io/FileDescriptor.h"
#include "io/FileStreams.h"
#include "storage/LargeStackThread.h"
#include "storage/SourceInput.h"

namespace trimora::storage_detail {

void throwStorageFailure(uint32_t code, const std::string& context) {
    throw Exception(hresultDetail(code, context));
}

// The type test comes first because GSF_INFILE is a checked cast that warns on an object of
// another type. A storage with no children has a count of 0 and still qualifies; null does not.
bool isStorage(GsfInput* element) {
    return element && GSF_IS_INFILE(element) && gsf_infile_num_children(GSF_INFILE(element)) >= 0;
}

namespace {

// Most directory slots parsed on the caller's own stack: 512 are parsed in place, 513 on the
// large-stack thread.
constexpr size_t SMALL_DIRECTORY = 512;

// Opened non-blocking so that a FIFO at the path cannot hang us; cleared
// again before any I/O.
bool clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// judge handles Sound and NotCompoundFile itself, so the default case stands for Damaged.
uint32_t codeForVerdict(const CompoundFileCheck& check) {
    switch (check.verdict) {
    case CompoundFileVerdict::TooLarge:
        return hresult::STG_E_DOCFILETOOLARGE;
    case CompoundFileVerdict::ReadError:
        return hresult::fromErrno(check.error);
    default:
        return hresult::STG_E_DOCFILECORRUPT;
    }
}

// Whether the parser names the children of the storage, and of every storage
// below it, exactly as the directory does (see CompoundFileCheck): an element
// it named otherwise, or lost, would be copied under a wrong name or not at all.
bool namedAsRead(GsfInfile* storage, const std::string& key, const CompoundFileCheck& check) {
    // A storage without an entry in the map counts as a mismatch, even if it has no children. The
    // walk starts at the root, whose key is the empty string.
    const auto expected = check.childNames.find(key);
    if (expected == check.childNames.end()) {
        return false;
    }
    const int count = gsf_infile_num_children(storage);
    if (count < 0 || static_cast<size_t>(count) != expected->second.size()) {
        return false;
    }
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(storage, i);
        if (name == nullptr) {
            return false;
        }
        names.emplace_back(name);
    }
    // libgsf lists children in its own order while the check holds them sorted, so the names are
    // sorted before the comparison. Comparing whole vectors also catches a name that occurs twice
    // on one side only.
    std::sort(names.begin(), names.end());
    if (names != expected->second) {
        return false;
    }
    for (const std::string& name : names) {
        // Stream "B" in root storage "A" has the key "A", NUL, "B"; "A" itself has just "A". No
        // name contains a NUL, so two different paths cannot give the same key.
        const std::string childKey = key.empty() ? name : key + '\0' + name;
        if (check.childNames.count(childKey) == 0) {
            continue;  // a stream
        }
        // The directory calls this child a storage, so a parser that cannot open it, or shows it
        // as a stream, has misread the file.
        GObjectRef<GsfInput> child(gsf_infile_child_by_name(storage, name.c_str()));
        if (!child || !isStorage(child.get()) || !namedAsRead(GSF_INFILE(child.get()), childKey, check)) {
            return false;
        }
    }
    return true;
}

// Throws the exception a verdict other than Sound stands for.
void judge(const CompoundFileCheck& check, const std::string& context) {
    // Tested before the general case, or codeForVerdict would report a file of another kind as a
    // corrupt one.
    if (check.verdict == CompoundFileVerdict::NotCompoundFile) {
        throw OLEStorageNotStorageException();
    }
    if (check.verdict != CompoundFileVerdict::Sound) {
        throwStorageFailure(codeForVerdict(check), context);
    }
}

FileDescriptor openForReading(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        throwStorageFailure(hresult::fromErrno(errno), "opening storage [" + path + "]");
    }
    return fd;
}

}  // namespace

CompoundInput::CompoundInput(const std::string& path) : CompoundInput(openForReading(path), path) {}

CompoundInput::CompoundInput(FileDescriptor fd, const std::string& path) : filePath(path) {
    const std::string context = "opening storage [" + path + "]";
    if (!fd.isOpen()) {
        throwStorageFailure(hresult::fromErrno(EBADF), context);
    }
    // Read from the start, whatever the descriptor's offset was.
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    // Opening a directory read-only succeeds, so it must be turned away here. Other files that are
    // not regular are left to checkCompoundFile, which answers NotCompoundFile.
    if (S_ISDIR(status.st_mode)) {
        throwStorageFailure(hresult::fromErrno(EISDIR), context);
    }
    // Locked before the check, so that a writer honouring the lock cannot change the file between
    // the check and the parse.
    if (!lockWholeFile(fd.get(), F_RDLCK)) {
        const int error = errno;
        if (isLockConflict(error)) {
            throw OLEStorageSharingException();
        }
        throwStorageFailure(hresult::fromErrno(error), context);
    }
    if (!clearNonBlocking(fd.get())) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }

    // The check reads with pread, so the offset set above is still at the start when stdio takes
    // over.
    const CompoundFileCheck check = checkCompoundFile(fd.get());
    judge(check, context);
    // The size is taken again because the first status dates from before the lock, when another
    // program could still have been writing.
    struct stat checked {};
    if (::fstat(fd.get(), &checked) != 0) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    const int descriptor = fd.get();
    FILE* stream = ::fdopen(descriptor, "rb");
    if (stream == nullptr) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    // Until fdopen succeeds the FileDescriptor closes the descriptor on a throw; from here on the
    // FILE does. Without the release it would be closed twice.
    fd.release();
    file.reset(stream);
    // Elements are read in large pieces; stdio's default of one block would
    // cut each into many small reads.
    fileBuffer = newFileBuffer();
    useBuffer(stream, fileBuffer.get());
    parse(check, std::make_shared<FileSource>(descriptor, static_cast<uint64_t>(checked.st_size)), context);
}

// No FILE is opened here, so file stays null and parse reads through the given source.
CompoundInput::CompoundInput(std::shared_ptr<RandomAccessSource> bytes, const std::string& name) : filePath(name) {
    const std::string context = "opening storage [" + name + "]";
    const CompoundFileCheck check = checkCompoundFile(*bytes);
    judge(check, context);
    parse(check, std::move(bytes), context);
}

void CompoundInput::parse(const CompoundFileCheck& check, std::shared_ptr<RandomAccessSource> bytes,
                          const std::string& context) {
    // Libgsf must see the phantom entries as free, which only the wrapped source shows it. Such a
    // file therefore cannot be read through the FILE, which would deliver the raw entries.
    if (!check.phantomEntries.empty()) {
        bytes = std::make_shared<FreedEntriesSource>(std::move(bytes), check.phantomEntries);
    }
    // The file itself goes through stdio, buffered, as long as it can.
    const bool throughFile = file && check.phantomEntries.empty();
    // Failure leaves parseRoot through this flag, so the exception is thrown below on the caller's
    // thread, whichever thread did the parsing.
    bool damaged = false;
    const auto parseRoot = [&] {
        GLibWarningCapture capture;
        // TRUE tells libgsf to leave the FILE open when the input goes away, since file owns it.
        source.reset(throughFile ? gsf_input_stdio_new_FILE(filePath.c_str(), file.get(), TRUE)
                                 : newSourceInput(bytes, filePath));
        if (!source) {
            damaged = true;
            return;
        }
        GError* error = nullptr;
        rootStorage.reset(gsf_infile_msole_new(source.get(), &error));
        if (error != nullptr) {
            g_error_free(error);
        }
        // The order matters: namedAsRead needs a root, and warned is asked after it so that
        // warnings raised while walking the names count too.
        damaged = !rootStorage || !namedAsRead(rootStorage.get(), std::string(), check) || capture.warned();
    };
    // The parser's recursion is no deeper than the directory is long: a small
    // one is parsed here, without the cost of a thread (which a deck with
    // thousands of small embedded presentations would pay for each).
    if (check.entrySlots <= SMALL_DIRECTORY) {
        parseRoot();
    } else {
        runWithLargeStack(parseRoot);
    }
    if (damaged) {
        throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, context);
    }
}

// Members go in reverse order of declaration: the root, the input it reads from, the FILE with its
// descriptor, and then the buffer the FILE uses.
CompoundInput::~CompoundInput() = default;

// Opens, locks and tests for a regular file before truncateToEmpty, so a failure up to that point
// leaves an existing file's contents alone. A file created here stays at its path if a later step
// throws; its mode is at most 0600.
CompoundOutput::CompoundOutput(const std::string& path) : filePath(path) {
    const std::string context = "creating storage [" + path + "]";
    // No O_TRUNC: the file is emptied only once we hold its lock.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    if (!lockWholeFile(fd.get(), F_WRLCK)) {
        const int error = errno;
        if (isLockConflict(error)) {
            throw OLEStorageSharingException();
        }
        throwStorageFailure(hresult::fromErrno(error), context);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    if (!S_ISREG(status.st_mode)) {
        throwStorageFailure(hresult::fromErrno(EINVAL), context);
    }
    if (!clearNonBlocking(fd.get())) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    if (const int error = truncateToEmpty(fd.get()); error != 0) {
        throwStorageFailure(hresult::fromErrno(error), context);
    }
    // fdopen does not truncate, whatever its mode says, which is why the file was emptied
    // explicitly.
    FILE* stream = ::fdopen(fd.get(), "wb");
    if (stream == nullptr) {
        throwStorageFailure(hresult::fromErrno(errno), context);
    }
    fd.release();
    file.reset(stream);
    // The writer hands over one sector at a time: without a large buffer
    // every sector would be a system call.
    fileBuffer = newFileBuffer();
    useBuffer(stream, fileBuffer.get());

    GLibWarningCapture capture;
    // TRUE keeps the FILE open when the sink closes, so closeAll can still flush and sync it.
    sink.reset(gsf_output_stdio_new_FILE(path.c_str(), file.get(), TRUE));
    if (sink) {
        rootStorage.reset(gsf_outfile_msole_new(sink.get()));
    }
    // A throw here bypasses the destructor, as the object is not yet complete; the members release
    // what they hold.
    if (!rootStorage || capture.warned() || hasFailed(sink.get())) {
        throwStorageFailure(failureCode(sink.get()), context);
    }
}

// Without commit the file is still closed in order and stays at its path; the failure code is
// dropped because a destructor cannot report it.
CompoundOutput::~CompoundOutput() {
    if (!committed) {
        closeAll();
    }
}

// An error may be recorded on the child, on the sink or only in the stdio stream, so all three are
// asked. Null asks about the last two alone.
bool CompoundOutput::hasFailed(GsfOutput* output) const {
    return (output != nullptr && gsf_output_error(output) != nullptr) ||
           (sink && gsf_output_error(sink.get()) != nullptr) || (file && std::ferror(file.get()) != 0);
}

uint32_t CompoundOutput::failureCode(GsfOutput* output) const {
    // The stdio sink records errno as its error code.
    for (GsfOutput* candidate : {sink.get(), output}) {
        if (candidate == nullptr) {
            continue;
        }
        const GError* error = gsf_output_error(candidate);
        // Only the sink's code is read as an errno, and only from 1 to 65535: on Linux a sink code
        // of 28 (ENOSPC) becomes fromErrno(28). An error held by another output alone gives
        // STG_E_WRITEFAULT.
        if (error != nullptr && candidate == sink.get() && error->code > 0 && error->code < 0x10000) {
            return hresult::fromErrno(error->code);
        }
    }
    return hresult::STG_E_WRITEFAULT;
}

// Closes root, sink and file in that order; returns 0 or the first failure.
uint32_t CompoundOutput::closeAll() {
    uint32_t failure = 0;
    // The first code is kept, since later steps often fail as a consequence. Every step still
    // runs, so that everything is released.
    auto note = [&failure](uint32_t code) {
        if (failure == 0) {
            failure = code;
        }
    };
    {
        GLibWarningCapture capture;
        if (rootStorage) {
            GsfOutput* root = GSF_OUTPUT(rootStorage.get());
            // Closing the root writes through the sink, so the sink must still be open.
            if (!gsf_output_is_closed(root) && !gsf_output_close(root)) {
                note(failureCode(root));
            }
            if (hasFailed(root)) {
                note(failureCode(root));
            }
        }
        if (sink && !gsf_output_is_closed(sink.get()) && !gsf_output_close(sink.get())) {
            note(failureCode(sink.get()));
        }
        if (hasFailed(nullptr)) {
            note(failureCode(nullptr));
        }
        if (capture.warned()) {
            note(hresult::STG_E_WRITEFAULT);
        }
        rootStorage.reset();
        sink.reset();
    }
    if (file) {
        // Taken from the smart pointer because its deleter would discard the result of fclose.
        FILE* stream = file.release();
        // Syncing covers only what the kernel has received, so stdio's buffer is flushed first.
        // fclose comes last because it gives up the descriptor.
        if (std::fflush(stream) != 0) {
            note(hresult::fromErrno(errno));
        }
        if (const int error = syncUnlessUnnamed(::fileno(stream)); error != 0) {
            note(hresult::fromErrno(error));
        }
        if (std::ferror(stream) != 0) {
            note(hresult::STG_E_WRITEFAULT);
        }
        if (std::fclose(stream) != 0) {
            note(hresult::fromErrno(errno));
        }
    }
    return failure;
}

void CompoundOutput::commit() {
    if (committed) {
        return;
    }
    // Set before closing, so that neither the destructor nor a second call closes again after a
    // failure. That second call returns without repeating the error.
    committed = true;
    if (uint32_t failure = closeAll(); failure != 0) {
        throwStorageFailure(failure, "committing storage [" + filePath + "]");
    }
}

}  // namespace trimora::storage_detail
