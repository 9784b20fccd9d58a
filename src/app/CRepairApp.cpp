#include "app/CRepairApp.h"

#include <wx/cmdline.h>
#include <wx/translation.h>

#include "app/CRepairDlg.h"
#include "io/FileDescriptor.h"
#include "errors/Translation.h"

namespace trimora {

bool CRepairApp::OnInit()
{
    SetAppDisplayName(CRepairDlg::TITLE);
    // wx's own texts (stock buttons, the usage message) from its catalogue;
    // ours come from gettext (errors/Translation.h).
    auto* translations = new wxTranslations;
    translations->AddStdCatalog();
    wxTranslations::Set(translations);
    trimora::raiseOpenFileLimit();
    // Parses the command line (OnCmdLineParsed below).
    return wxApp::OnInit();
}

void CRepairApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    // Only what this program understands: help and the files to repair.
    parser.AddSwitch("h", "help", wxString::FromUTF8(_("show this help message")), wxCMD_LINE_OPTION_HELP);
    // "Open with" from a file manager passes the files and folders here.
    // TRANSLATORS: names the arguments in the usage line, "[file.ppt or folder...]".
    parser.AddParam(wxString::FromUTF8(_("file.ppt or folder")), wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CRepairApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    for (size_t i = 0; i < parser.GetParamCount(); ++i) {
        initialPaths.push_back(parser.GetParam(i).utf8_string());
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
    dialog.setPaths(initialPaths);
    SetTopWindow(&dialog);
    dialog.ShowModal();
    return 0;
}

}  // namespace trimora
