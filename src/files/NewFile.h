#pragma once

#include <sys/types.h>

#include <string>

#include "io/FileDescriptor.h"

namespace trimora {

// A folder held open, so that every name a copy makes or replaces in it is
// looked up in the same folder.
class Folder {
public:
    explicit Folder(const std::string& path);

    int getError() const { return error; }
    int get() const { return fd.get(); }
    // Makes new and renamed entries durable; a file system that cannot sync
    // a folder is not an error.
    void sync() const;

private:
    FileDescriptor fd;
    int error = 0;
};

// A new file in a folder that gets its final name only once it is complete,
// so a copy cut short never leaves a half-written file under that name. It is
// made without any name (O_TMPFILE) where the file system allows. Elsewhere,
// and for the moment before a rename, it has a hidden name that marks it as
// ours, made from the name of the file it belongs to (see sweepLeftovers);
// that name is removed when the object goes. The folder must outlive it.
class NewFile {
public:
    NewFile(const Folder& folder, const std::string& ownerName, mode_t mode);
    // Takes over a finished file that has no name yet and lies on the
    // folder's file system (made with O_TMPFILE there), so that it is named
    // in place of being copied.
    NewFile(const Folder& folder, const std::string& ownerName, FileDescriptor unnamed);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // 0, or why the file could not be made.
    int getError() const { return error; }
    int get() const { return file.get(); }

    // Gives the file `name`; an existing entry is never replaced (EEXIST).
    // 0 or the errno of the failure.
    int linkAs(const std::string& name);
    // Gives the file its hidden name, if it has none yet.
    int nameHidden();
    // Puts the file in place of `name`, replacing what is there.
    int renameOver(const std::string& name);

private:
    int makeNamed(mode_t mode);

    int folder;
    std::string ownerName;
    FileDescriptor file;
    std::string hiddenName;  // empty while the file has no name
    int error = 0;
};

// Removes from folder what a NewFile for `ownerName` left under its hidden
// name when the program was killed: regular files we own, named as NewFile
// names them, and nothing else.
void sweepLeftovers(const Folder& folder, const std::string& ownerName);

}  // namespace trimora
