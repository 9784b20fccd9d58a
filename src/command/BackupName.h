#pragma once

#include <string>

namespace trimora {

// A free name for the backup of the file at path, in the same folder:
// " (Backup)", then " (Backup 1)" ... " (Backup 9)" put before the file name's
// extension (or appended when it has none). Empty when all ten names are
// taken, or when they do not fit in a name of the folder (pathconf).
// Only a dot in the file-name part starts an extension, and a leading dot
// (".deck") is part of the name, so the backup never lands in another folder.
std::string makeBackupName(const std::string& path);

// The i-th candidate (0 for " (Backup)"), whether or not it exists.
std::string backupCandidate(const std::string& path, int index);

}  // namespace trimora
