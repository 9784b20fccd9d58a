#pragma once

#include <sys/stat.h>

namespace trimora {

// What a new file takes over from the file it stands for. Each returns 0 or
// the errno of the failure (EPERM where we may not set it).

// Owner and group, when they differ from the new file's.
int copyOwner(const struct stat& from, int to);
// Permission bits (set-id and sticky bits included), when they differ.
int copyMode(const struct stat& from, int to);
// Every extended attribute, access control lists included. A source on a
// file system without extended attributes has none to copy.
int copyExtendedAttributes(int from, int to);
// Whether the file carries an access control list (inherited from its
// folder's default list, for a new file).
bool hasAccessControlList(int fd);
// The process's file mode creation mask, read without changing it.
mode_t currentUmask();

}  // namespace trimora
