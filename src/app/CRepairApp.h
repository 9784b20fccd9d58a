#pragma once

#include <string>
#include <vector>

#include <wx/app.h>

class wxCmdLineParser;

namespace trimora {

// Starts the program: reads the optional file and folder arguments, runs the dialog
// modally, and ends the program when the dialog closes.
class CRepairApp : public wxApp {
public:
    bool OnInit() override;
    int OnRun() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;

private:
    std::vector<std::string> initialPaths;
    bool usageShown = false;
};

}  // namespace trimora
