#pragma once

#include <string>
#include <vector>

namespace trimora {

// Whether a file name ends in .ppt, .pps or .pot, in any case.
bool hasDeckExtension(const std::string& fileName);

// "deck (Backup).ppt", "deck (Backup 3).PPS": names this tool gives its
// backups (any of the three extensions, any case).
bool looksLikeBackup(const std::string& fileName);

struct DeckSearch {
    std::vector<std::string> decks;        // sorted, as -r finds them
    std::vector<std::string> notCompound;  // .pps/.pot files without the compound-file signature, skipped
    std::string error;                     // "cannot search the folder: <why>" when the search stopped
};

// The deck files below folder (recursively, links not followed, earlier
// backups and this tool's hidden names skipped), sorted. A .pps or .pot that
// does not start with the compound-file signature is another format sharing
// the extension (a gettext template is a .pot): it goes to notCompound.
DeckSearch searchFolder(const std::string& folder);

}  // namespace trimora
