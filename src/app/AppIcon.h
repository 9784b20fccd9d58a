#pragma once

#include <wx/iconbndl.h>

namespace trimora {

// The application icon's SVG source, built into the program so that it shows
// before (or without) installation.
const char* appIconSvg();

// The application icon at the sizes window managers and task bars ask for.
wxIconBundle appIconBundle();

}  // namespace trimora
