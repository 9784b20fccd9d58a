#pragma once

#include <wx/font.h>

class wxWindow;

namespace trimora {

// Gives dialogs the desktop's message font. On GTK a dialog already inherits
// the desktop's interface font from the theme; setting it explicitly before
// any control exists pins the dialog units (and so the layout) to that font,
// whatever font a parent or the toolkit's defaults might otherwise supply.
class CFontOccManager {
public:
    // The desktop's message font: the interface font GTK's settings name.
    static wxFont messageFont();
    // Call on a dialog before its controls are created and laid out.
    static void applyTo(wxWindow& dialog);
};

}  // namespace trimora
