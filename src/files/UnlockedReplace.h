#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "files/FileCopy.h"

namespace trimora {

class LockedDeck;

// The deck's identity where inode numbers cannot be trusted (a name and a
// descriptor disagree on them): the same size, modification and
// status-change times.
bool sameBySizeAndTimes(const struct stat& a, const struct stat& b);

// The deck as first opened: where it is and what it was.
struct ShareDeck {
    std::string resolvedPath;
    struct stat opened {};
    // Its complete backup: where the file system keeps times to the second
    // only, a change within that second shows in the bytes alone.
    std::string backupPath;
};
ShareDeck shareDeckOf(const LockedDeck& deck);

// Whether the deck's name still holds the file first opened, by that rule,
// and where times cannot tell, with the bytes of its backup.
bool isUnchangedOnShare(const ShareDeck& deck);

// Where the deck cannot be opened for writing or locked for every client
// (shares through FUSE), it is replaced by new files alone and never
// written: the backup and the repaired file are written under hidden names
// beside it (see shareHiddenName), closed and checked, and the backup is
// named without replacing anything. Only then, right after checking that the
// deck is unchanged (isUnchangedOnShare), the repaired file is renamed over
// the deck, so the deck's name never disappears from the server; letGo
// closes the deck first (SMB servers refuse to rename over an open file). Every
// unlink and rename is checked; a new file that fails is removed and never
// left empty.
CopyResult backUpOnShare(const LockedDeck& deck, const std::string& backupPath, const StepHook& step) noexcept;
CopyResult replaceOnShare(const std::string& from, const ShareDeck& deck, const std::function<void()>& letGo,
                          const StepHook& step) noexcept;

}  // namespace trimora
