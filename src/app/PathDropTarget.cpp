/*
 * Converts the dropped names to UTF-8 and passes them on in one call; an empty drop is refused
 * with false.
 */
#include "app/PathDropTarget.h"

namespace trimora {

bool PathDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& files)
{
    if (files.IsEmpty()) {
        return false;
    }
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const wxString& file : files) {
        paths.push_back(file.utf8_string());
    }
    receiver(paths);
    return true;
}

}  // namespace trimora
