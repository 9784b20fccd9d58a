#pragma once

#include <string>

namespace trimora {

// How a file copy ended. error is the errno of the step that failed (0 on
// success); targetChanged says whether an existing target may have lost bytes.
struct CopyResult {
    int error = 0;
    bool targetChanged = false;
    bool ok() const { return error == 0; }
};

// Copies from into the new file to, failing with EEXIST when anything (a
// link included) already has that name. The copy gets the source's
// permission bits, owner where allowed, and modification time, and is synced
// to disk. A failed copy removes the file it created.
CopyResult copyToNewFile(const std::string& from, const std::string& to) noexcept;

// Overwrites the existing regular file to with the bytes of from, in place:
// the inode stays, so do its owner, permissions, hard links and the links
// that point to it. Space is reserved first, so a full disk usually fails
// before any byte of to has changed.
CopyResult copyOverFile(const std::string& from, const std::string& to) noexcept;

// Makes to a copy of from by writing a new file in to's folder and renaming
// it over to: to is either as before or complete. An existing to keeps its
// permission bits; a new one gets the usual ones (0666 less the umask).
CopyResult saveAsNewFile(const std::string& from, const std::string& to) noexcept;

}  // namespace trimora
