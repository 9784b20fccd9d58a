#pragma once

namespace trimora::cli {

// Registers the compound-file library's object types, once per process. It
// registers each type lazily on first use and without a lock, so two jobs
// opening their first files at the same moment could both register one and
// crash; call this before any job starts. Its better home is the storage
// layer's own one-time set-up; the command line does it until that does.
void registerStorageTypes();

}  // namespace trimora::cli
