#include "app/BatchPlan.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "command/DeckSearch.h"
#include "errors/Translation.h"

namespace trimora {

namespace {

// Remembers the files already taken: by identity when they exist, so that a
// file named twice, or named and also found in a folder, is repaired once.
class SeenFiles {
public:
    bool firstTime(const std::string& path)
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            return identities.emplace(info.st_dev, info.st_ino).second;
        }
        return names.insert(path).second;
    }

private:
    std::set<std::pair<dev_t, ino_t>> identities;
    std::set<std::string> names;
};

std::string fileCount(size_t files)
{
    // TRANSLATORS: what the path box shows for several dropped or chosen items.
    return printed(translatePlural("%s file", "%s files", files), {std::to_string(files)});
}

std::string folderCount(size_t folders)
{
    return printed(translatePlural("%s folder", "%s folders", folders), {std::to_string(folders)});
}

}  // namespace

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

BatchPlan planBatch(const std::vector<std::string>& items)
{
    BatchPlan plan;
    SeenFiles seen;
    const auto take = [&](const std::string& path) {
        if (seen.firstTime(path)) {
            plan.files.push_back(path);
        }
    };
    for (const std::string& item : items) {
        if (!isFolder(item)) {
            take(item);
            continue;
        }
        const DeckSearch search = searchFolder(item);
        for (const std::string& deck : search.decks) {
            take(deck);
        }
        plan.skipped += search.notCompound.size();
        if (!search.error.empty()) {
            plan.problems.push_back({item, search.error});
        }
    }
    return plan;
}

std::string describeItems(const std::vector<std::string>& items)
{
    if (items.size() == 1) {
        return items.front();
    }
    size_t folders = 0;
    for (const std::string& item : items) {
        folders += isFolder(item) ? 1 : 0;
    }
    const size_t files = items.size() - folders;
    if (folders == 0) {
        return fileCount(files);
    }
    if (files == 0) {
        return folderCount(folders);
    }
    // TRANSLATORS: "2 files and 1 folder".
    return printed(_("%1$s and %2$s"), {fileCount(files), folderCount(folders)});
}

}  // namespace trimora
