#include "cli/FileList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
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
