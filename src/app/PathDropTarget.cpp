#include "app/PathDropTarget.h"

namespace trimora {

bool PathDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& files)
{
    // One file is repaired at a time: of several, the first is taken.
    if (files.IsEmpty()) {
        return false;
    }
    receiver(files[0].utf8_string());
    return true;
}

}  // namespace trimora
