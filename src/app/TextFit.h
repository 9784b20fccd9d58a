#pragma once

#include <wx/string.h>
#include <wx/window.h>

namespace trimora {

// Breaks text into lines no wider than width pixels in window's font: at
// blanks, and between the characters of scripts written without blanks
// (Chinese, Japanese), never before their closing punctuation. A word wider
// than width keeps a line of its own.
wxString wrapText(const wxWindow& window, const wxString& text, int width);

// The size text takes in window's font, every line counted.
wxSize textSize(const wxWindow& window, const wxString& text);

}  // namespace trimora
