#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "files/FileCopy.h"

namespace trimora {

// The first sector of a deck: the compound-file header.
inline constexpr uint64_t HEADER_SECTOR = 512;
// Pieces written after the header start at multiples of this, so that a
// write cut short (by a kill between pages, or a power cut) leaves each
// block (see BlockPrints) wholly old or wholly new.
inline constexpr uint64_t OVERWRITE_BLOCK = 4096;

// Writes all of `from` over `to` in place so that a deck cut short at any
// moment no longer opens as a compound file: `mayBegin` is asked right
// before the first change (nothing is touched when it says no: ESTALE);
// space is reserved; the header sector is overwritten with zeros and
// synced ("header-invalidated"); the rest is written and synced, `to`
// cut to the new length ("body-written"); the real header is written last
// and synced. targetChanged tells whether `to` may have lost bytes.
CopyResult overwriteHeaderLast(int from, int to, const StepHook& step, const std::function<bool()>& mayBegin);

// Puts a modification time back on a file whose original bytes were put
// back; the access time is left as it is. Where only the owner may (we are
// not), the time stays and that is no failure.
int restoreModificationTime(int fd, const struct timespec& modified);

}  // namespace trimora
