#pragma once

#include <optional>
#include <string>

#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/utils.h>

#include "repair/command/RepairCommand.h"

class wxStaticText;
class wxTextCtrl;

namespace trimora {

// The program's one dialog: a path box, Browse, a status box and Repair.
// It only binds widgets to the shared RepairCommand, which does the work.
class CRepairDlg : public wxDialog, public RepairView {
public:
    // Control ids; Repair and Close are the dialog's OK and Cancel commands.
    enum ControlId : int {
        ID_PATH_BOX = 1000,
        ID_BROWSE = 1001,
        ID_DESCRIPTION = 1002,
        ID_BACKUP_NOTE = 1003,
        ID_STATUS_BOX = 1004,
        ID_REPAIR = wxID_OK,
        ID_CLOSE = wxID_CANCEL,
    };

    static constexpr const char* TITLE = "Trimora Repair";

    explicit CRepairDlg(wxWindow* parent = nullptr);
    ~CRepairDlg() override;

    // Puts a path into the path box with the caret after its last character
    // (Browse, a dropped file, the command-line argument).
    void setPath(const std::string& path);

    // RepairView
    void appendStatus(const std::string& line) override;
    void showErrorBox(const std::string& message) override;
    void showInformationBox(const std::string& message) override;
    void focusPathBox() override;
    void setBusy(bool busy) override;

private:
    void createControls();
    void onBrowse(wxCommandEvent& event);
    void onRepair(wxCommandEvent& event);
    void showMessageBox(const std::string& message, long iconStyle);

    wxFont boldFont;
    wxStaticText* description = nullptr;
    wxTextCtrl* pathBox = nullptr;
    wxTextCtrl* statusBox = nullptr;
    std::optional<wxBusyCursor> busyCursor;
    RepairCommand command;
};

}  // namespace trimora
