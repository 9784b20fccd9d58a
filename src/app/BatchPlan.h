#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trimora {

// The files a batch repairs, gathered from what the user gave: files as
// named, folders searched as the command line's -r does.
struct BatchPlan {
    struct Problem {
        std::string path;     // the folder that could not be searched
        std::string message;  // why
    };
    // In the order given, each folder's decks sorted; every file once.
    std::vector<std::string> files;
    // Files in the folders with a deck's name but not a deck's content.
    size_t skipped = 0;
    std::vector<Problem> problems;
};

// Gathers the files. Items are used exactly as given; a path that names no
// folder is a file, even when it does not exist (its repair says so).
BatchPlan planBatch(const std::vector<std::string>& items);

// A short description of the items for the path box: the path itself for
// one, otherwise "3 files", "2 folders" or "2 files and 1 folder".
std::string describeItems(const std::vector<std::string>& items);

bool isFolder(const std::string& path);

}  // namespace trimora
