#pragma once

#include <memory>
#include <string>

#include "files/NewFile.h"

namespace trimora {

// The runner's own state folder, ~/.local/state/trimora-repair below the
// home of the effective user's entry in the user database: only what lies
// there can have been written by the runner alone, so only it may hold
// what authorises writing a backup's bytes into a deck.
struct StateFolder {
    enum class Problem {
        None,
        NoHome,     // the user has no usable home folder
        Unsafe,     // a folder on the way may be changed by another user, or is a link
        InMemory,   // the folder would not survive a restart (tmpfs, ramfs)
        Unusable,   // it cannot be made, opened or written (error)
    };
    Problem problem = Problem::None;
    int error = 0;
    std::string path;  // where it is (or would be)
    std::unique_ptr<Folder> folder;  // open when problem is None

    bool isUsable() const { return problem == Problem::None; }
};

// Opens the state folder, walking from the root along the home's real path
// without following links: every folder on the way must belong to root or
// to us and be writable by nobody else (a folder with the sticky bit that
// belongs to root, as /tmp, is allowed: nobody can rename what lies in it
// but its owner); the state folder itself must be ours and writable by us
// alone. With create, the missing folders below the home are made (0700).
StateFolder openStateFolder(bool create);

}  // namespace trimora
