/*
 * Sets the system's default GUI font on a dialog.
 */
#include "app/CFontOccManager.h"

#include <wx/settings.h>
#include <wx/window.h>

namespace trimora {

wxFont CFontOccManager::messageFont()
{
    // Asked anew on each call; nothing is cached.
    return wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
}

void CFontOccManager::applyTo(wxWindow& dialog)
{
    dialog.SetFont(messageFont());
}

}  // namespace trimora
