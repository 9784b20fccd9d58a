#pragma once

#include <sys/stat.h>

#include <string>

#include "io/FileDescriptor.h"

namespace trimora {

// The user's file, held open under an open-file-description lock over the
// whole file from before the driver reads it until its replacement is over:
// a shared lock while it is repaired (the driver's own shared lock does not
// conflict with it), an exclusive one for the backup and the replacement.
// Whoever honours locks can then neither write the file meanwhile nor have it
// replaced under them.
class LockedDeck {
public:
    enum class State {
        Locked,   // open and locked by us
        Busy,     // someone else holds a lock that conflicts with ours
        Changed,  // no longer the file that was read, or no longer named by the path
        Failed,   // could not be opened or locked; getError() says why
    };

    // Opens path for reading and takes the shared lock.
    explicit LockedDeck(std::string path);

    State getState() const { return state; }
    int getError() const { return error; }

    // Opens the file for writing, trades the shared lock for an exclusive
    // one and checks that it is still the file first opened (isUnchanged). A file that
    // cannot be opened for writing stays under the shared lock and Locked;
    // getWriteError() then says why it cannot be replaced.
    State lockForReplacement();

    // Whether the path (and the resolved path) still name the locked inode.
    bool isStillNamed() const;
    // Whether the locked file is still as first opened: the same inode,
    // size, modification and status-change times (to the nanosecond: the
    // status-change time moves for any write, attribute change or renaming,
    // even when a writer put the modification time back), still named by
    // the path.
    bool isUnchanged() const;
    // Takes the file as it is now as the file opened: after we wrote into it
    // ourselves (and must put its original bytes back).
    void acceptOwnChanges();

    const std::string& getPath() const { return path; }
    // The path with every link resolved: where a replacement is renamed to.
    const std::string& getResolvedPath() const { return resolvedPath; }
    // The locked descriptor: read-only, or read-write once locked for replacement.
    int getDescriptor() const { return file.get(); }
    // Status when first opened (or when acceptOwnChanges was called).
    const struct stat& getOpenedStatus() const { return opened; }
    // 0, or why the file cannot be opened for writing (after lockForReplacement).
    int getWriteError() const { return writeError; }

private:
    State fail(State newState, int newError = 0);

    std::string path;
    std::string resolvedPath;
    FileDescriptor file;
    struct stat opened {};
    State state = State::Failed;
    int error = 0;
    int writeError = 0;
};

}  // namespace trimora
