/*
 * Looks up the untrimmed text first, with lstat, so even a dangling link counts as a name.
 */
#include "app/TypedPath.h"

#include <sys/stat.h>

#include "files/PathText.h"

namespace trimora {

std::string pathToRepair(const std::string& boxText)
{
    struct stat info {};
    if (!boxText.empty() && ::lstat(boxText.c_str(), &info) == 0) {
        return boxText;
    }
    return trimWhiteSpace(boxText);
}

}  // namespace trimora
