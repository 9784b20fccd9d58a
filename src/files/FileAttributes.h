#pragma once

#include <sys/stat.h>

#include <string>

namespace trimora {

// How closely a new file must take over the deck's owner and group.
enum class OwnerRule {
    // Both or fail with the errno (EPERM): a file that stands in for the deck.
    Exact,
    // As much as we may: the owner and group, else the group alone, else
    // neither (with access narrowed to make up for it): a backup.
    Closest,
};

// What a new file was given of the deck's access.
struct GivenAccess {
    int error = 0;           // errno of the step that failed, 0 on success
    bool ownerKept = false;  // the file has the deck's owner
    bool groupKept = false;  // the file has the deck's group
    mode_t mode = 0;         // the permission bits the file was given
};

// Gives `to`, a new file made readable by its creator alone (mode 0600) and
// still empty, the access the deck grants: its owner and group (see
// OwnerRule), its access control list and user.* attributes exactly (an
// inherited list the deck lacks is removed; security.* labels are the
// system's), its other extended attributes, and its permission bits. Where
// the owner or group differ, set-id bits are dropped; where the group
// differs, it gets no more than the deck gave others, so nobody gains
// access. Order matters: the owner first (a change of owner clears set-id
// bits), then the list, then the bits (which, with a list, set its mask).
GivenAccess giveAccessOf(const struct stat& deck, int from, int to, OwnerRule rule);

// Writing into a file clears its set-id bits; puts the given mode back.
// 0 or the errno of the failure.
int restoreMode(mode_t mode, int to);

// The permission bits a new file gets from the deck's mode: set-id bits
// only where owner and group are kept, group bits no wider than other bits
// where the group is not kept (with an access list that has a mask the
// group bits are the mask, left as they are: the list narrows its own group
// entry instead).
mode_t narrowedMode(mode_t deckMode, bool ownerKept, bool groupKept, bool listHasMask);

// Narrows the owning group's entry of an access control list, in the form
// the kernel keeps it in system.posix_acl_access, to the permissions of its
// "other" entry. Whether the list has a mask entry goes to hasMask. False
// (and the list unchanged) when it is not a well-formed list.
bool narrowListGroup(std::string& list, bool& hasMask);

// Whether the file carries an access control list (inherited from its
// folder's default list, for a new file).
bool hasAccessControlList(int fd);

// Permission bits (set-id and sticky bits included), when they differ.
int copyMode(const struct stat& from, int to);

// The process's file mode creation mask, read without changing it.
mode_t currentUmask();

}  // namespace trimora
