/*
 * Renders the built-in SVG separately at each pixel size from 16 to 128, so no icon is a scaled
 * copy of another.
 */
#include "app/AppIcon.h"

#include <wx/bmpbndl.h>
#include <wx/icon.h>

namespace trimora {

wxIconBundle appIconBundle()
{
    const wxBitmapBundle svg = wxBitmapBundle::FromSVG(appIconSvg(), wxSize(64, 64));
    wxIconBundle icons;
    for (const int side : {16, 24, 32, 48, 64, 128}) {
        wxIcon icon;
        icon.CopyFromBitmap(svg.GetBitmap(wxSize(side, side)));
        icons.AddIcon(icon);
    }
    return icons;
}

}  // namespace trimora
