#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "io/FileDescriptor.h"

namespace trimora {

// A folder held open, so that every name a copy makes or replaces in it is
// looked up in the same folder.
class Folder {
public:
    explicit Folder(const std::string& path);
    // Takes over a folder opened already (invalid: the error given).
    Folder(FileDescriptor opened, int openError);

    int getError() const { return error; }
    int get() const { return fd.get(); }
    // Makes new and renamed entries durable: 0, or the errno of a failure
    // (EIO and the like). A file system that cannot sync a folder (EINVAL,
    // ENOTSUP) and a folder we may not read are not failures.
    int sync() const;

private:
    FileDescriptor fd;
    int error = 0;
};

// A new file in a folder that gets its final name only once it is complete,
// so a copy cut short never leaves a half-written file under that name. It is
// made without any name (O_TMPFILE) where the file system allows. Elsewhere,
// and for the moment before a rename, it has a hidden name that marks it as
// ours, made from the name of the file it belongs to and a random part (see
// hiddenName); that name is removed when the object goes. It holds its in-use
// mark (markInUse) for its whole life, so no other run's sweep removes it.
// The folder must outlive it.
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

// A hidden name for a file of this program that belongs to ownerName:
// "." + ownerName + tag + a random part, with ownerName shortened (at a
// character boundary) so that the whole fits in the folder's longest name. Every
// call gives another name; the random part makes them unique per run.
// nameMax is the folder's limit on a name's length (see nameLimitOf).
std::string randomHiddenName(const std::string& ownerName, const std::string& tag, size_t nameMax = 255);
// Whether entry is a name randomHiddenName(ownerName, tag, nameMax) can give.
bool isRandomHiddenName(const std::string& entry, const std::string& ownerName, const std::string& tag,
                        size_t nameMax = 255);
// The longest name the open folder takes (at most 255), or 255 when unknown.
size_t nameLimitOf(int folder);

// The tag of NewFile's hidden names.
inline constexpr char NEW_FILE_TAG[] = ".trimora-";

// Removes from folder what a NewFile for `ownerName` left under its hidden
// name when a run was killed: regular files we own, named as NewFile names
// them, that no live run holds (see sweepStaleFiles), and nothing else.
// A file `spare` accepts (by its status) is never removed.
void sweepLeftovers(const Folder& folder, const std::string& ownerName,
                    const std::function<bool(const struct stat& file)>& spare = {});

}  // namespace trimora
