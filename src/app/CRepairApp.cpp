#include "app/CRepairApp.h"

#include <wx/cmdline.h>

#include "app/CRepairDlg.h"
#include "io/FileDescriptor.h"

namespace trimora {

bool CRepairApp::OnInit()
{
    SetAppDisplayName(CRepairDlg::TITLE);
    trimora::raiseOpenFileLimit();
    // Parses the command line (OnCmdLineParsed below).
    return wxApp::OnInit();
}

void CRepairApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    // Only what this program understands: help and the file to repair.
    parser.AddSwitch("h", "help", "show this help message", wxCMD_LINE_OPTION_HELP);
    // "Open with" from a file manager passes the file here.
    parser.AddParam("file.ppt", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
}

bool CRepairApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (parser.GetParamCount() > 0) {
        initialPath = parser.GetParam(0);
    }
    return true;
}

bool CRepairApp::OnCmdLineHelp(wxCmdLineParser& parser)
{
    // Asking for help is not a failure: show it and end with status 0.
    parser.Usage();
    usageShown = true;
    return true;
}

int CRepairApp::OnRun()
{
    if (usageShown) {
        return 0;
    }
    // The dialog is the program: no main loop follows it.
    CRepairDlg dialog;
    if (!initialPath.empty()) {
        dialog.setPath(initialPath.utf8_string());
    }
    SetTopWindow(&dialog);
    dialog.ShowModal();
    return 0;
}

}  // namespace trimora
