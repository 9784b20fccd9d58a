#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/utils.h>

#include "app/BackgroundRepair.h"
#include "repair/command/RepairCommand.h"

class wxButton;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

namespace trimora {

// The program's one dialog: a path box, Browse, a status box and Repair.
// It only binds widgets to the shared RepairCommand, which does the work on
// a worker thread while the window stays alive and a progress bar moves.
class CRepairDlg : public wxDialog, public RepairView {
public:
    // Control ids; Repair and Close are the dialog's OK and Cancel commands.
    enum ControlId : int {
        ID_PATH_BOX = 1000,
        ID_BROWSE = 1001,
        ID_DESCRIPTION = 1002,
        ID_BACKUP_NOTE = 1003,
        ID_STATUS_BOX = 1004,
        ID_PROGRESS = 1005,
        ID_REPAIR = wxID_OK,
        ID_CLOSE = wxID_CANCEL,
    };

    static constexpr const char* TITLE = "Trimora Repair";

    explicit CRepairDlg(wxWindow* parent = nullptr, RepairTools tools = RepairTools::standard());
    ~CRepairDlg() override;

    // Puts a path into the path box with the caret after its last character
    // (Browse, a dropped file, the command-line argument).
    void setPath(const std::string& path);

    // RepairView, on the UI thread (the worker's calls arrive through a UiThreadView).
    void appendStatus(const std::string& line) override;
    void showErrorBox(const std::string& message) override;
    void showInformationBox(const std::string& message) override;
    void focusPathBox() override;
    void setBusy(bool busy) override;
    void showProgress(uint64_t done, uint64_t total) override;

private:
    void createControls();
    void onBrowse(wxCommandEvent& event);
    void onRepair(wxCommandEvent& event);
    void onClose(wxCommandEvent& event);
    void onRepairFinished();
    void showMessageBox(const std::string& message, long iconStyle);

    wxFont boldFont;
    wxStaticText* description = nullptr;
    wxTextCtrl* pathBox = nullptr;
    wxTextCtrl* statusBox = nullptr;
    wxGauge* progressBar = nullptr;
    wxButton* browseButton = nullptr;
    wxButton* repairButton = nullptr;
    // The button that had the focus when Repair started, to give it back.
    wxWindow* focusBeforeRepair = nullptr;
    bool pathBoxFocusRequested = false;
    std::optional<wxBusyCursor> busyCursor;
    // Last member: destroyed first, so a running repair is stopped and has
    // cleaned up before anything it reports to goes away.
    BackgroundRepair repair;
};

}  // namespace trimora
