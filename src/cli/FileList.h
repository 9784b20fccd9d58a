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
// recursive set a folder is replaced by the *.ppt, *.pps and *.pot files
// below it (any case), sorted, without following links and without this
// tool's backups (see searchFolder). warnings receives texts about folders
// without any such file; skipped the .pps/.pot files that are not compound
// files (a gettext template, say).
std::vector<Input> collectInputs(const std::vector<std::string>& arguments, bool recursive,
                                 std::vector<std::string>& warnings, std::vector<std::string>& skipped);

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

}  // namespace trimora::cli
