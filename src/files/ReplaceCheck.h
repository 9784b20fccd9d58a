#pragma once

namespace trimora {

class LockedDeck;

// Why the deck, locked for replacement, cannot be replaced at all, asked
// before anything is written: 0 when it can, else EROFS (a read-only file
// system), EPERM (immutable or append-only), or EACCES and the like when we
// may not write to the file (its lock for replacement and an overwrite in
// place need that) or to the folder its backup and its replacement go in
// (the resolved file's).
int whyCannotReplace(const LockedDeck& deck);

}  // namespace trimora
