/*
 * Walks a folder tree and sorts the presentation files it finds into decks to repair and files of
 * another format. Names are judged first, by extension and by the patterns of backups and working
 * files, so only a .pps or .pot that passes is opened for its signature. A failure of the walk
 * ends it, but what was found until then is still returned beside the error text.
 */
#include "command/DeckSearch.h"

#include "errors/Translation.h"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "io/FileDescriptor.h"

namespace fs = std::filesystem;

namespace trimora {

namespace {

constexpr size_t EXTENSION_LENGTH = 4;
constexpr std::array<unsigned char, 8> COMPOUND_SIGNATURE = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Files this tool makes beside a deck while it works: ".NAME.trimora-...".
constexpr char HIDDEN_TAG[] = ".trimora-";

// Returns the last four characters, dot or not, so callers compare with the dot included. A name
// that is nothing but ".ppt" has no extension here.
std::string lowerExtension(const std::string& fileName) {
    if (fileName.size() <= EXTENSION_LENGTH) {
        return {};
    }
    std::string extension = fileName.substr(fileName.size() - EXTENSION_LENGTH);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool looksLikeHiddenName(const std::string& fileName) {
    return fileName.starts_with('.') && fileName.find(HIDDEN_TAG) != std::string::npos;
}

// False only when the first bytes could be read and are not the signature: a
// file that cannot be opened stays a deck, so that its repair reports why.
bool mayBeCompound(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a FIFO. With
    // O_NOFOLLOW a link fails to open and so counts as a possible deck.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.isOpen()) {
        return true;
    }
    std::array<unsigned char, COMPOUND_SIGNATURE.size()> start{};
    size_t have = 0;
    while (have < start.size()) {
        const ssize_t n = ::read(file.get(), start.data() + have, start.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return true;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    // A file shorter than eight bytes leaves zeros at the end of start, which cannot match since
    // the signature ends in 0xE1.
    return start == COMPOUND_SIGNATURE;
}

}  // namespace

bool hasDeckExtension(const std::string& fileName) {
    const std::string extension = lowerExtension(fileName);
    return extension == ".ppt" || extension == ".pps" || extension == ".pot";
}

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
    // The tail is 11 characters, with the digit at 9 and the parenthesis at 10. " (Backup 10)" is
    // one longer, so its tail lacks the leading space and does not match.
    return tail.starts_with(" (Backup ") && tail[9] >= '1' && tail[9] <= '9' && tail[10] == ')';
}

DeckSearch searchFolder(const std::string& folder) {
    DeckSearch search;
    std::error_code error;
    // Links to folders are not followed (the default), and links to files are skipped below.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    // An unreadable subfolder also sets error and stops the whole walk, because no option asks to
    // skip it.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        // The link test is needed because is_regular_file follows links. An entry whose status
        // cannot be read is skipped too.
        if (entry.is_symlink(statusError) || !entry.is_regular_file(statusError)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (!hasDeckExtension(name) || looksLikeBackup(name) || looksLikeHiddenName(name)) {
            continue;
        }
        std::string path = entry.path().string();
        if (lowerExtension(name) != ".ppt" && !mayBeCompound(path)) {
            search.notCompound.push_back(std::move(path));
        } else {
            search.decks.push_back(std::move(path));
        }
    }
    if (error) {
        search.error = printed(_("cannot search the folder: %s"), {error.message()});
    }
    // Directory order is unspecified; sorting by path makes runs repeatable.
    std::sort(search.decks.begin(), search.decks.end());
    std::sort(search.notCompound.begin(), search.notCompound.end());
    return search;
}

}  // namespace trimora
