#include "cli/FileList.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <system_error>

namespace fs = std::filesystem;

namespace trimora::cli {

namespace {

bool hasPptExtension(const std::string& name) {
    if (name.size() <= 4) {
        return false;
    }
    std::string extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".ppt";
}

void searchFolder(const std::string& folder, std::vector<Input>& inputs, std::vector<std::string>& warnings) {
    std::vector<std::string> found;
    std::error_code error;
    // Links to folders are not followed (the default), and links to files are skipped below.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        if (entry.is_symlink(statusError) || !entry.is_regular_file(statusError)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (hasPptExtension(name) && !looksLikeBackup(name)) {
            found.push_back(entry.path().string());
        }
    }
    if (error) {
        inputs.push_back({folder, "cannot search the folder: " + error.message()});
    }
    std::sort(found.begin(), found.end());
    if (found.empty() && !error) {
        warnings.push_back("no .ppt files found in " + folder);
    }
    for (std::string& path : found) {
        inputs.push_back({std::move(path), {}});
    }
}

}  // namespace

bool looksLikeBackup(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    if (stem.ends_with(" (Backup)")) {
        return true;
    }
    // " (Backup N)" with N from 1 to 9.
    const std::string numbered = " (Backup N)";
    if (stem.size() < numbered.size()) {
        return false;
    }
    const std::string tail = stem.substr(stem.size() - numbered.size());
    return tail.starts_with(" (Backup ") && tail[9] >= '1' && tail[9] <= '9' && tail[10] == ')';
}

bool readFileList(std::istream& in, bool nulSeparated, std::vector<std::string>& paths, std::string& error) {
    std::vector<std::string> names;
    std::string name;
    long long line = 0;
    while (std::getline(in, name, nulSeparated ? '\0' : '\n')) {
        ++line;
        if (!nulSeparated && name.find('\0') != std::string::npos) {
            error = "line " + std::to_string(line) + " holds a NUL byte; lists of names ended by NUL bytes need -0";
            return false;
        }
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    if (in.bad()) {
        error = "reading failed";
        return false;
    }
    paths.insert(paths.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    return true;
}

bool readFileLists(const std::vector<std::string>& lists, bool nulSeparated, std::istream& in,
                   std::vector<std::string>& paths, std::string& error) {
    for (const std::string& list : lists) {
        std::string reason;
        bool read = false;
        std::error_code folderError;
        if (list == "-") {
            read = readFileList(in, nulSeparated, paths, reason);
        } else if (fs::is_directory(list, folderError)) {
            reason = "it is a folder";
        } else {
            errno = 0;
            std::ifstream file(list, std::ios::binary);
            if (!file) {
                reason = errno != 0 ? std::strerror(errno) : "it cannot be opened";
            } else {
                read = readFileList(file, nulSeparated, paths, reason);
            }
        }
        if (!read) {
            error = "cannot read the file list " + (list == "-" ? std::string("on standard input") : list) + ": " + reason;
            return false;
        }
    }
    return true;
}

std::vector<Input> collectInputs(const std::vector<std::string>& arguments, bool recursive,
                                 std::vector<std::string>& warnings) {
    std::vector<Input> inputs;
    for (const std::string& argument : arguments) {
        std::error_code error;
        if (recursive && fs::is_directory(argument, error)) {
            searchFolder(argument, inputs, warnings);
        } else {
            inputs.push_back({argument, {}});
        }
    }
    return inputs;
}

}  // namespace trimora::cli
