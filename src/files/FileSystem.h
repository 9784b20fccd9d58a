#pragma once

#include <sys/types.h>

#include <span>
#include <string>

namespace trimora {

// The file systems a deck is met on, as far as replacing it is concerned.
enum class FileSystemKind {
    Ext4,
    Xfs,
    Btrfs,
    Tmpfs,
    OtherLocal,  // other disks of this machine that keep owners and links (overlay, ZFS, F2FS, ...)
    Exfat,     // the kernel's driver or exfat-fuse
    Cifs,      // the kernel's SMB client
    Nfs,
    Sshfs,     // SFTP through FUSE
    GvfsFuse,  // the desktop's shares, seen under $XDG_RUNTIME_DIR/gvfs
    Davfs,     // WebDAV through davfs2
    Rclone,    // rclone mount
    Smbnetfs,  // SMB through FUSE
    Unknown,
};

// What a file system does for us. Each is a promise the replacement relies
// on; where a file system cannot vouch for one it is false.
struct FileSystemAbilities {
    bool openForWriting;    // an existing file can be opened for reading and writing
    bool locksReachAll;     // a lock we take is seen by every other client of the file
    bool hardLinks;         // link() makes a second name
    bool renameOverFile;    // rename() replaces an existing name in one step
    bool inodesAgree;       // a name and an open descriptor report the same inode number
    bool linkCountsTrue;    // st_nlink counts the file's names
    bool folderSync;        // syncing a folder makes its names durable
    bool uploadsAfterExit;  // written files reach the server after the program has ended
};

// How a deck is replaced there.
enum class ReplaceWay {
    // Locked, backup and repaired file made beside the deck, the repaired
    // one renamed over it; overwritten in place under a journal only where a
    // rename would lose its links, owner or attributes.
    LockedRename,
    // Read only, never opened for writing or trusted to lock: backup and
    // repaired file written as new files, the deck checked unchanged by
    // size and times right before the repaired file is renamed over it.
    UnlockedRename,
    // Not replaced at all: the server may lose the deck or its backup after
    // we have ended. --check and --output still work.
    NotInPlace,
};

// How a killed run's leftovers are told from a live run's.
enum class SweepRule {
    ByLock,      // an unheld file of ours is a leftover
    ByAgeAndName,  // older than a day and named with another host or a dead process of ours
};

struct FileSystemRow {
    FileSystemKind kind;
    const char* name;  // as in the README's table
    FileSystemAbilities abilities;
    ReplaceWay way;
    bool tried;  // run against a real one; false for rows known from recorded values only
};

// The one table: every kind, in FileSystemKind's order.
std::span<const FileSystemRow> fileSystemTable();
const FileSystemRow& rowFor(FileSystemKind kind);

SweepRule sweepRuleFor(const FileSystemRow& row);

// One line of /proc/self/mountinfo, with its escapes undone.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string type;  // with its subtype: "fuse.sshfs"
    std::string source;
    // For a block device behind FUSE ("fuseblk"), whose type names no file
    // system: the name in its boot sector, where the device can be read.
    std::string bootName;
};

// A folder's file system, and the mount it was learnt from.
struct FileSystem {
    FileSystemKind kind = FileSystemKind::Unknown;
    MountEntry mount;  // empty when none was found
    const FileSystemRow& row() const { return rowFor(kind); }
};

// The mount holding a file of the given device at path, from the text of a
// mountinfo file: the entry with that device whose mount point is the
// longest prefix of path (bind mounts share a device), else the longest
// prefix of any. path must be absolute and resolved.
MountEntry findMount(const std::string& mountinfo, unsigned major, unsigned minor, const std::string& path);

// The kind from statfs's magic number and the mount's type and source.
// The type decides where there is one; the magic number alone cannot tell
// one FUSE file system from another and then gives Unknown.
FileSystemKind classifyFileSystem(unsigned long magic, const MountEntry& mount);

// What is known of the file system holding the folder: statfs and the
// mount table of this process. Unknown when either cannot be read.
FileSystem learnFileSystem(const std::string& folder);

}  // namespace trimora
