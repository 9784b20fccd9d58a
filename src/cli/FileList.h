#pragma once

#include <iosfwd>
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

// The names a --files-from list holds, in order: one per line, or each ended
// by a NUL byte when nulSeparated (the last one may lack its end). A name
// keeps every byte but its end, blanks and a '\r' included, as xargs -d
// reads it. Empty names are skipped. A line holding a NUL byte cannot name a file: false,
// with error set, and nothing is added.
bool readFileList(std::istream& in, bool nulSeparated, std::vector<std::string>& paths, std::string& error);

// Reads every list named in lists ("-": in) into paths, in order. On failure
// returns false with error naming the list and the reason.
bool readFileLists(const std::vector<std::string>& lists, bool nulSeparated, std::istream& in,
                   std::vector<std::string>& paths, std::string& error);

// "deck (Backup).ppt", "deck (Backup 3).ppt": names this tool gives its backups.
bool looksLikeBackup(const std::string& fileName);

}  // namespace trimora::cli
