#include "files/ReplaceCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/LockedDeck.h"
#include "files/PathText.h"

namespace trimora {

namespace {

// Adding and removing names in a folder takes write and search access; the
// kernel's answer covers access lists, read-only mounts and immutable folders.
int folderRefuses(const std::string& path) {
    return ::faccessat(AT_FDCWD, folderPart(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

int whyCannotReplace(const LockedDeck& deck) {
    // Opening the file for writing failed: a read-only file system, an
    // immutable or append-only file or no write permission each show here.
    if (const int error = deck.getWriteError()) {
        return error;
    }
    // The backup and the replacement go beside the file where it lives; the
    // folder of a link to it is never written.
    return folderRefuses(deck.getResolvedPath());
}

}  // namespace trimora
