#pragma once

#include <string>
#include <vector>

namespace trimora::cli {

// One input of the run: a file to repair, or a folder that could not be read.
struct Input {
    std::string path;
    std::string error;  // set when a folder could not be searched
};

// The files to work on, in order: each argument as given, except that with
// recursive set a folder is replaced by the *.ppt files below it (any case),
// sorted, without following links and without this tool's backups.
// warnings receives texts about folders without any .ppt file.
std::vector<Input> collectInputs(const std::vector<std::string>& arguments, bool recursive,
                                 std::vector<std::string>& warnings);

// "deck (Backup).ppt", "deck (Backup 3).ppt": names this tool gives its backups.
bool looksLikeBackup(const std::string& fileName);

}  // namespace trimora::cli
