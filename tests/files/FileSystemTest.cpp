#include <gtest/gtest.h>

#include <set>
#include <string>

#include "files/FileSystem.h"

namespace trimora {
namespace {

using Kind = FileSystemKind;

// Lines as the kernel wrote them for each mount, recorded on machines where
// the file system was mounted (cifs and nfs from clients of a real server;
// they were not tried on a server here).
struct RecordedMount {
    const char* line;
    unsigned long magic;
    const char* path;  // a deck's folder inside the mount
    Kind kind;
    ReplaceWay way;
};

const RecordedMount RECORDED[] = {
    {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", 0xEF53, "/home/ann/decks", Kind::Ext4,
     ReplaceWay::LockedRename},
    {"88 27 259:3 / /srv/x rw,relatime shared:40 - xfs /dev/nvme0n1p3 rw,attr2,inode64", 0x58465342, "/srv/x/d",
     Kind::Xfs, ReplaceWay::LockedRename},
    {"89 27 0:44 /@home /home rw,relatime shared:41 - btrfs /dev/sda2 rw,ssd,subvol=/@home", 0x9123683E,
     "/home/ann", Kind::Btrfs, ReplaceWay::LockedRename},
    {"30 1 0:31 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w", 0x794C7630, "/work",
     Kind::OtherLocal, ReplaceWay::LockedRename},
    {"25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24683496k", 0x01021994, "/dev/shm", Kind::Tmpfs,
     ReplaceWay::LockedRename},
    {"91 27 8:17 / /media/ann/STICK rw,nosuid,nodev,relatime - exfat /dev/sdb1 rw,fmask=0022,dmask=0022",
     0x2011BAB0, "/media/ann/STICK", Kind::Exfat, ReplaceWay::LockedRename},
    {"92 27 0:61 / /mnt/share rw,relatime shared:70 - cifs //nas/decks rw,vers=3.1.1,cache=strict", 0xFE534D42,
     "/mnt/share/2019", Kind::Cifs, ReplaceWay::LockedRename},
    {"93 27 0:62 / /mnt/nfs rw,relatime - nfs4 nas:/export/decks rw,vers=4.2,rsize=1048576", 0x6969,
     "/mnt/nfs", Kind::Nfs, ReplaceWay::LockedRename},
    {"94 27 0:63 / /mnt/sftp rw,nosuid,nodev,relatime - fuse.sshfs deck@127.0.0.1:/srv/decks "
     "rw,user_id=0,group_id=0",
     0x65735546, "/mnt/sftp/a b", Kind::Sshfs, ReplaceWay::UnlockedRename},
    {"95 130 0:64 / /run/user/1000/gvfs rw,nosuid,nodev,relatime shared:80 - fuse.gvfsd-fuse gvfsd-fuse "
     "rw,user_id=1000,group_id=1000",
     0x65735546, "/run/user/1000/gvfs/smb-share:server=127.0.0.1,share=decks", Kind::GvfsFuse,
     ReplaceWay::UnlockedRename},
    {"96 27 0:65 / /mnt/dav rw,nosuid,nodev,relatime - fuse http://127.0.0.1:8080/dav/ "
     "rw,user_id=0,group_id=0,allow_other,max_read=16384",
     0x65735546, "/mnt/dav", Kind::Davfs, ReplaceWay::NotInPlace},
    {"97 27 0:66 / /mnt/rc rw,nosuid,nodev,relatime - fuse.rclone dav: rw,user_id=0,group_id=0", 0x65735546,
     "/mnt/rc", Kind::Rclone, ReplaceWay::NotInPlace},
    {"98 27 0:67 / /mnt/smb rw,nosuid,nodev,relatime - fuse.smbnetfs smbnetfs rw,user_id=0,group_id=0",
     0x65735546, "/mnt/smb/127.0.0.1/decks", Kind::Smbnetfs, ReplaceWay::UnlockedRename},
    // A FUSE file system the table has no line for gets the careful way.
    {"99 27 0:68 / /mnt/s3 rw,nosuid,nodev - fuse.s3fs s3fs rw,user_id=0", 0x65735546, "/mnt/s3", Kind::Unknown,
     ReplaceWay::UnlockedRename},
    // exfat-fuse names no file system at all: the boot sector is read
    // (below); without it the device could hold anything.
    {"45 27 7:0 / /tmp/m rw,nosuid,nodev,relatime - fuseblk /dev/loop0 rw,user_id=0,blksize=4096", 0x65735546,
     "/tmp/m", Kind::Unknown, ReplaceWay::UnlockedRename},
};

TEST(FileSystemTable, RecordedMountsChooseTheirWay) {
    for (const RecordedMount& m : RECORDED) {
        const std::string mountinfo = std::string("21 27 0:20 / /proc rw - proc proc rw\n") + m.line + "\n";
        const MountEntry mount = findMount(mountinfo, 0, 0, m.path);
        const Kind kind = classifyFileSystem(m.magic, mount);
        EXPECT_EQ(kind, m.kind) << m.line;
        EXPECT_EQ(rowFor(kind).way, m.way) << m.line;
    }
}

TEST(FileSystemTable, ExfatThroughFuseIsKnownByItsBootSector) {
    MountEntry mount;
    mount.type = "fuseblk";
    mount.source = "/dev/loop0";
    mount.bootName = "EXFAT   ";
    EXPECT_EQ(classifyFileSystem(0x65735546, mount), Kind::Exfat);
    mount.bootName = "NTFS    ";
    EXPECT_EQ(classifyFileSystem(0x65735546, mount), Kind::Unknown);
}

TEST(FileSystemTable, MagicNumberDecidesOnlyWithoutAMountLine) {
    const MountEntry none;
    EXPECT_EQ(classifyFileSystem(0xEF53, none), Kind::Ext4);
    EXPECT_EQ(classifyFileSystem(0xFF534D42, none), Kind::Cifs);
    EXPECT_EQ(classifyFileSystem(0x6969, none), Kind::Nfs);
    // FUSE's own number says nothing of what is behind it.
    EXPECT_EQ(classifyFileSystem(0x65735546, none), Kind::Unknown);
}

TEST(FileSystemTable, PromisesMatchTheWayChosen) {
    std::set<Kind> seen;
    for (const FileSystemRow& row : fileSystemTable()) {
        seen.insert(row.kind);
        const FileSystemAbilities& a = row.abilities;
        // Whatever may lose a file after we end is never replaced.
        EXPECT_EQ(a.uploadsAfterExit, row.way == ReplaceWay::NotInPlace) << row.name;
        // The locked way opens the deck for writing and relies on locks,
        // inode numbers and link counts.
        if (row.way == ReplaceWay::LockedRename) {
            EXPECT_TRUE(a.openForWriting && a.locksReachAll && a.inodesAgree && a.linkCountsTrue) << row.name;
            EXPECT_EQ(sweepRuleFor(row), SweepRule::ByLock) << row.name;
        } else {
            EXPECT_EQ(sweepRuleFor(row), SweepRule::ByAgeAndName) << row.name;
        }
    }
    EXPECT_EQ(seen.size(), fileSystemTable().size());
    const FileSystemRow& unknown = rowFor(Kind::Unknown);
    EXPECT_FALSE(unknown.tried);
    EXPECT_FALSE(rowFor(Kind::Cifs).tried);
    EXPECT_FALSE(rowFor(Kind::Nfs).tried);
}

TEST(FindMount, PrefersTheDeviceThenTheLongestMountPoint) {
    const std::string mountinfo =
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "50 27 0:70 / /mnt rw - tmpfs tmpfs rw\n"
        "51 50 0:71 / /mnt/sftp rw - fuse.sshfs u@h:/ rw\n"
        // A bind mount of the same device at another place.
        "52 27 0:71 /sub /bound rw - fuse.sshfs u@h:/ rw\n"
        // A name with a blank, as the kernel escapes it.
        "53 27 0:72 / /mnt/my\\040share rw - fuse.smbnetfs smbnetfs rw\n";
    EXPECT_EQ(findMount(mountinfo, 0, 71, "/mnt/sftp/a/deck").mountPoint, "/mnt/sftp");
    EXPECT_EQ(findMount(mountinfo, 0, 71, "/bound/x").mountPoint, "/bound");
    EXPECT_EQ(findMount(mountinfo, 0, 70, "/mnt/other").type, "tmpfs");
    // A device that no line has: the longest mount point above the path.
    EXPECT_EQ(findMount(mountinfo, 9, 9, "/mnt/sftpx/a").mountPoint, "/mnt");
    EXPECT_EQ(findMount(mountinfo, 0, 72, "/mnt/my share/d").type, "fuse.smbnetfs");
    EXPECT_EQ(findMount("garbage\n\n1 2 x / / rw - \n", 0, 0, "/a").type, "");
}

TEST(LearnFileSystem, FindsThisMachinesOwnMounts) {
    // /proc is there on every Linux machine; the kind of its root is not
    // known in advance, but it must be found in the mount table.
    const FileSystem root = learnFileSystem("/");
    EXPECT_EQ(root.mount.mountPoint, "/");
    EXPECT_FALSE(root.mount.type.empty());
    const FileSystem shm = learnFileSystem("/dev/shm");
    if (shm.mount.type == "tmpfs") {
        EXPECT_EQ(shm.kind, Kind::Tmpfs);
    }
    EXPECT_EQ(learnFileSystem("/no/such/folder").kind, Kind::Unknown);
}

}  // namespace
}  // namespace trimora
