#include "files/FileSystem.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "files/PathText.h"

namespace trimora {

namespace {

using Kind = FileSystemKind;

//                               write  locks  links  rename inodes nlink  sync   later
constexpr FileSystemAbilities LOCAL{true, true, true, true, true, true, true, false};
constexpr FileSystemAbilities EXFAT{true, true, false, true, true, true, true, false};
// The kernel's clients pass locks, links and inode numbers to the server.
constexpr FileSystemAbilities CIFS{true, true, true, true, true, true, false, false};
constexpr FileSystemAbilities NFS{true, true, true, true, true, true, true, false};
// FUSE keeps locks inside this machine; sshfs numbers inodes per name
// and per descriptor, and reports one link for every file.
constexpr FileSystemAbilities SSHFS{true, false, true, true, false, false, false, false};
// gvfsd-fuse refuses to open an existing file for reading and writing; over
// SMB its rename removes the old name first.
constexpr FileSystemAbilities GVFS{false, false, false, false, false, false, false, false};
// Both keep written files in a cache and upload them after we have ended;
// davfs2 turns a rename over a file into an immediate delete.
constexpr FileSystemAbilities DAVFS{true, false, false, false, false, false, false, true};
constexpr FileSystemAbilities RCLONE{true, false, false, true, false, false, false, true};
// smbnetfs too removes the old name before it renames over it.
constexpr FileSystemAbilities SMBNETFS{true, false, false, false, false, false, false, false};
// Nothing is promised by a file system we do not know.
constexpr FileSystemAbilities NONE{false, false, false, true, false, false, false, false};

constexpr std::array<FileSystemRow, 14> TABLE{{
    {Kind::Ext4, "ext4", LOCAL, ReplaceWay::LockedRename, true},
    {Kind::Xfs, "XFS", LOCAL, ReplaceWay::LockedRename, true},
    {Kind::Btrfs, "btrfs", LOCAL, ReplaceWay::LockedRename, true},
    {Kind::Tmpfs, "tmpfs", LOCAL, ReplaceWay::LockedRename, true},
    {Kind::OtherLocal, "overlay, ZFS, F2FS, ext2/ext3", LOCAL, ReplaceWay::LockedRename, false},
    {Kind::Exfat, "exFAT", EXFAT, ReplaceWay::LockedRename, true},
    {Kind::Cifs, "SMB (kernel cifs)", CIFS, ReplaceWay::LockedRename, false},
    {Kind::Nfs, "NFS", NFS, ReplaceWay::LockedRename, false},
    {Kind::Sshfs, "SFTP (sshfs)", SSHFS, ReplaceWay::UnlockedRename, true},
    {Kind::GvfsFuse, "SMB, SFTP, WebDAV through the file manager (GVfs)", GVFS, ReplaceWay::UnlockedRename, true},
    {Kind::Davfs, "WebDAV (davfs2)", DAVFS, ReplaceWay::NotInPlace, true},
    {Kind::Rclone, "rclone mount", RCLONE, ReplaceWay::NotInPlace, true},
    {Kind::Smbnetfs, "SMB (smbnetfs)", SMBNETFS, ReplaceWay::UnlockedRename, true},
    {Kind::Unknown, "any other", NONE, ReplaceWay::UnlockedRename, false},
}};

// Checked once at compile time: row i describes kind i.
constexpr bool tableInKindOrder() {
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        if (static_cast<std::size_t>(TABLE[i].kind) != i) {
            return false;
        }
    }
    return TABLE.size() == static_cast<std::size_t>(Kind::Unknown) + 1;
}
static_assert(tableInKindOrder(), "the file system table must list every kind in order");

// Statfs magic numbers (linux/magic.h), for mounts the table has no line for.
constexpr unsigned long EXT4_MAGIC = 0xEF53;
constexpr unsigned long XFS_MAGIC = 0x58465342;
constexpr unsigned long BTRFS_MAGIC = 0x9123683E;
constexpr unsigned long TMPFS_MAGIC = 0x01021994;
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;
constexpr unsigned long CIFS_MAGIC = 0xFF534D42;
constexpr unsigned long SMB2_MAGIC = 0xFE534D42;
constexpr unsigned long NFS_MAGIC = 0x6969;

// mountinfo writes blanks, tabs, new lines and backslashes as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// One line: id parent major:minor root mount-point options [optional...] - type source super-options
bool parseLine(const std::string& line, MountEntry& entry) {
    std::istringstream in(line);
    std::string id, parent, device, root, mountPoint, options;
    if (!(in >> id >> parent >> device >> root >> mountPoint >> options)) {
        return false;
    }
    std::string field;
    while (in >> field && field != "-") {
    }
    std::string type, source;
    if (field != "-" || !(in >> type)) {
        return false;
    }
    in >> source;  // may be missing for some pseudo file systems
    const auto colon = device.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    try {
        entry.major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
        entry.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
    } catch (const std::logic_error&) {
        return false;
    }
    entry.mountPoint = unescape(mountPoint);
    entry.type = unescape(type);
    entry.source = unescape(source);
    return true;
}

// Whether the mount point holds path: equal, or a folder above it.
bool holds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The file system's name at offset 3 of a block device's first sector, or
// empty when the device cannot be read (only its owners may).
std::string bootSectorName(const std::string& device) {
    std::ifstream in(device, std::ios::binary);
    char name[8] = {};
    if (!in.seekg(3) || !in.read(name, sizeof name)) {
        return {};
    }
    return std::string(name, sizeof name);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::span<const FileSystemRow> fileSystemTable() { return TABLE; }

const FileSystemRow& rowFor(FileSystemKind kind) { return TABLE[static_cast<std::size_t>(kind)]; }

SweepRule sweepRuleFor(const FileSystemRow& row) {
    return row.abilities.locksReachAll ? SweepRule::ByLock : SweepRule::ByAgeAndName;
}

MountEntry findMount(const std::string& mountinfo, unsigned major, unsigned minor, const std::string& path) {
    MountEntry byDevice;
    MountEntry byPrefix;
    bool haveDevice = false;
    bool havePrefix = false;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        MountEntry entry;
        if (!parseLine(line, entry) || !holds(entry.mountPoint, path)) {
            continue;
        }
        // Later lines are mounted over earlier ones at the same point.
        if (entry.major == major && entry.minor == minor &&
            (!haveDevice || entry.mountPoint.size() >= byDevice.mountPoint.size())) {
            byDevice = entry;
            haveDevice = true;
        }
        if (!havePrefix || entry.mountPoint.size() >= byPrefix.mountPoint.size()) {
            byPrefix = entry;
            havePrefix = true;
        }
    }
    return haveDevice ? byDevice : byPrefix;
}

FileSystemKind classifyFileSystem(unsigned long magic, const MountEntry& mount) {
    const std::string& type = mount.type;
    if (type == "fuse.sshfs") return Kind::Sshfs;
    if (type == "fuse.gvfsd-fuse") return Kind::GvfsFuse;
    if (type == "fuse.rclone") return Kind::Rclone;
    if (type == "fuse.smbnetfs") return Kind::Smbnetfs;
    // davfs2 mounts through FUSE (or coda) under its own type, or as plain
    // "fuse" with the server's address as source.
    if (type == "davfs" || type == "fuse.davfs" || type == "fuse.davfs2" || type == "coda" ||
        (type == "fuse" && (startsWith(mount.source, "http://") || startsWith(mount.source, "https://")))) {
        return Kind::Davfs;
    }
    if (type == "exfat" || type == "fuseblk.exfat" || (type == "fuseblk" && mount.bootName == "EXFAT   ")) {
        return Kind::Exfat;
    }
    if (type == "cifs" || type == "smb3") return Kind::Cifs;
    if (type == "nfs" || type == "nfs4") return Kind::Nfs;
    if (type == "ext4") return Kind::Ext4;
    if (type == "ext3" || type == "ext2" || type == "overlay" || type == "zfs" || type == "f2fs" ||
        type == "bcachefs" || type == "jfs") {
        return Kind::OtherLocal;
    }
    if (type == "xfs") return Kind::Xfs;
    if (type == "btrfs") return Kind::Btrfs;
    if (type == "tmpfs") return Kind::Tmpfs;
    if (!type.empty()) {
        // A type we have no line for, FUSE ones included: the magic number
        // would only repeat what the type says.
        return Kind::Unknown;
    }
    switch (magic) {
        case EXT4_MAGIC: return Kind::Ext4;
        case XFS_MAGIC: return Kind::Xfs;
        case BTRFS_MAGIC: return Kind::Btrfs;
        case TMPFS_MAGIC: return Kind::Tmpfs;
        case EXFAT_MAGIC: return Kind::Exfat;
        case CIFS_MAGIC:
        case SMB2_MAGIC: return Kind::Cifs;
        case NFS_MAGIC: return Kind::Nfs;
        default: return Kind::Unknown;
    }
}

FileSystem learnFileSystem(const std::string& folder) {
    FileSystem learnt;
    struct statfs numbers {};
    struct stat info {};
    if (::statfs(folder.c_str(), &numbers) != 0 || ::stat(folder.c_str(), &info) != 0) {
        return learnt;
    }
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    std::string resolved = resolveLinks(folder);
    if (resolved.empty() || resolved[0] != '/') {
        resolved = "/";
    }
    learnt.mount = findMount(text.str(), major(info.st_dev), minor(info.st_dev), resolved);
    if (learnt.mount.type == "fuseblk") {
        learnt.mount.bootName = bootSectorName(learnt.mount.source);
    }
    learnt.kind = classifyFileSystem(static_cast<unsigned long>(numbers.f_type), learnt.mount);
    return learnt;
}

}  // namespace trimora
