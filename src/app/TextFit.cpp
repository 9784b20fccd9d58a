#include "app/TextFit.h"

#include <vector>

#include <wx/dcclient.h>

namespace trimora {

namespace {

// Characters of scripts that break between any two characters.
bool breaksAnywhere(wxUniChar c)
{
    const auto code = c.GetValue();
    return (code >= 0x2E80 && code <= 0x9FFF) || (code >= 0xAC00 && code <= 0xD7AF) ||
           (code >= 0xF900 && code <= 0xFAFF) || (code >= 0xFF00 && code <= 0xFFEF);
}

// Punctuation that never starts a line.
bool closesLine(wxUniChar c)
{
    static const wxString CLOSING = wxString::FromUTF8("、。，．・：；？！）」』】〕ー…,.:;!?)");
    return CLOSING.Find(c) != wxNOT_FOUND;
}

// The text cut where a line may end: each piece is a word with the blanks
// after it, or one character of a script without blanks.
std::vector<wxString> pieces(const wxString& text)
{
    std::vector<wxString> result;
    wxString current;
    bool blanksSeen = false;
    for (const wxUniChar c : text) {
        const bool blank = c == ' ';
        const bool startsPiece = !current.empty() && !closesLine(c) &&
                                 ((blanksSeen && !blank) || breaksAnywhere(c) || breaksAnywhere(current.Last()));
        if (startsPiece) {
            result.push_back(current);
            current.clear();
            blanksSeen = false;
        }
        current += c;
        blanksSeen = blanksSeen || blank;
    }
    if (!current.empty()) {
        result.push_back(current);
    }
    return result;
}

}  // namespace

wxSize textSize(const wxWindow& window, const wxString& text)
{
    wxClientDC dc(const_cast<wxWindow*>(&window));
    dc.SetFont(window.GetFont());
    wxCoord width = 0;
    wxCoord height = 0;
    dc.GetMultiLineTextExtent(text, &width, &height);
    return {width, height};
}

wxString wrapText(const wxWindow& window, const wxString& text, int width)
{
    wxString result;
    wxString line;
    for (const wxString& piece : pieces(text)) {
        const wxString candidate = line + piece;
        if (line.empty() || textSize(window, candidate.Strip(wxString::trailing)).GetWidth() <= width) {
            line = candidate;
            continue;
        }
        result += line.Strip(wxString::trailing) + "\n";
        line = piece;
    }
    return result + line.Strip(wxString::trailing);
}

}  // namespace trimora
