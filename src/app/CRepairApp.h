#pragma once

#include <wx/app.h>
#include <wx/string.h>

class wxCmdLineParser;

namespace trimora {

// Starts the program: reads the optional path argument, runs the dialog
// modally, and ends the program when the dialog closes.
class CRepairApp : public wxApp {
public:
    bool OnInit() override;
    int OnRun() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;

private:
    wxString initialPath;
    bool usageShown = false;
};

}  // namespace trimora
