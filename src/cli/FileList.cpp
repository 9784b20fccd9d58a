/*
 * Turns list files and command-line arguments into the names a run works on. readFileLists opens
 * each list, or uses the given stream for "-", and readFileList splits it and appends its names to
 * paths. collectInputs maps arguments to Inputs and, when recursive, leaves folders to addFolder,
 * which spreads a search result over inputs, warnings and skipped. All of them append, so earlier
 * entries stay in front.
 */
#include "cli/FileList.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <system_error>

#include "command/DeckSearch.h"
#include "errors/Translation.h"

namespace fs = std::filesystem;

namespace trimora::cli {

namespace {

void addFolder(const std::string& folder, std::vector<Input>& inputs, std::vector<std::string>& warnings,
               std::vector<std::string>& skipped) {
    DeckSearch search = searchFolder(folder);
    if (!search.error.empty()) {
        inputs.push_back({folder, std::move(search.error)});
    }
    if (search.decks.empty() && search.error.empty()) {
        warnings.push_back(printed(_("no PowerPoint 97-2003 files (.ppt, .pps, .pot) found in %s"), {folder}));
    }
    // Appended, not assigned, so the files skipped in several folders add up.
    skipped.insert(skipped.end(), std::make_move_iterator(search.notCompound.begin()),
                   std::make_move_iterator(search.notCompound.end()));
    for (std::string& path : search.decks) {
        // The empty error marks an entry as a file to repair, not a folder that failed.
        inputs.push_back({std::move(path), {}});
    }
}

}  // namespace

bool readFileList(std::istream& in, bool nulSeparated, std::vector<std::string>& paths, std::string& error) {
    std::vector<std::string> names;
    std::string name;
    long long line = 0;
    while (std::getline(in, name, nulSeparated ? '\0' : '\n')) {
        ++line;
        if (!nulSeparated && name.find('\0') != std::string::npos) {
            error = printed(_("line %s holds a NUL byte; lists of names ended by NUL bytes need -0"), {std::to_string(line)});
            return false;
        }
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    // The loop ends the same way at the end of input and on a read error; only badbit tells them
    // apart. Names are still in the local vector here, so a failure leaves paths untouched.
    if (in.bad()) {
        error = _("reading failed");
        return false;
    }
    paths.insert(paths.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    return true;
}

// Stops at the first list that fails; names from the lists before it stay in paths. A second "-"
// finds the stream at its end and adds nothing.
bool readFileLists(const std::vector<std::string>& lists, bool nulSeparated, std::istream& in,
                   std::vector<std::string>& paths, std::string& error) {
    for (const std::string& list : lists) {
        std::string reason;
        bool read = false;
        std::error_code folderError;
        if (list == "-") {
            read = readFileList(in, nulSeparated, paths, reason);
        } else if (fs::is_directory(list, folderError)) {
            // Some systems let a folder be opened like a file and fail only on reading, so it is
            // caught here for a clearer reason.
            reason = _("it is a folder");
        } else {
            // Cleared so that an error number left by an earlier call is not taken for the reason
            // this open failed.
            errno = 0;
            std::ifstream file(list, std::ios::binary);
            if (!file) {
                reason = errno != 0 ? std::strerror(errno) : _("it cannot be opened");
            } else {
                read = readFileList(file, nulSeparated, paths, reason);
            }
        }
        if (!read) {
            // TRANSLATORS: %1$s is a file's name or "on standard input", %2$s why.
            error = printed(_("cannot read the file list %1$s: %2$s"),
                            {list == "-" ? _("on standard input") : list, reason});
            return false;
        }
    }
    return true;
}

std::vector<Input> collectInputs(const std::vector<std::string>& arguments, bool recursive,
                                 std::vector<std::string>& warnings, std::vector<std::string>& skipped) {
    std::vector<Input> inputs;
    for (const std::string& argument : arguments) {
        std::error_code error;
        // The error_code overload does not throw; an argument that cannot be looked at counts as
        // no folder and is kept as given.
        if (recursive && fs::is_directory(argument, error)) {
            addFolder(argument, inputs, warnings, skipped);
        } else {
            inputs.push_back({argument, {}});
        }
    }
    return inputs;
}

}  // namespace trimora::cli
