#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/utils.h>

#include "app/BackgroundRepair.h"
#include "app/DialogView.h"

class wxButton;
class wxContextMenuEvent;
class wxGauge;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;

namespace trimora {

// The program's one dialog: a path box, Browse, a status box and Repair.
// It only binds widgets to the shared RepairCommand, which does the work on
// a worker thread while the window stays alive and a progress bar moves.
// Several files or folders at once are repaired one after the other, with
// Repair turned into Stop while they run.
class CRepairDlg : public wxDialog, public DialogView {
public:
    // Control ids; Repair and Close are the dialog's OK and Cancel commands.
    enum ControlId : int {
        ID_PATH_BOX = 1000,
        ID_BROWSE = 1001,
        ID_DESCRIPTION = 1002,
        ID_BACKUP_NOTE = 1003,
        ID_STATUS_BOX = 1004,
        ID_PROGRESS = 1005,
        ID_FILE_NUMBER = 1006,
        // Ends the Open chooser to choose a folder instead.
        ID_CHOOSE_FOLDER = 1007,
        ID_COPY_REPORT = 1008,
        ID_REPAIR = wxID_OK,
        ID_CLOSE = wxID_CANCEL,
    };

    static constexpr const char* TITLE = "Trimora Repair";

    explicit CRepairDlg(wxWindow* parent = nullptr, RepairTools tools = RepairTools::standard());
    ~CRepairDlg() override;

    // Puts a path into the path box with the caret after its last character
    // (Browse, a dropped file, the command-line argument).
    void setPath(const std::string& path);
    // Files and folders to repair together (dropped, chosen in Browse, given
    // on the command line), used exactly as given. The path box shows one
    // path, or a short description such as "3 files"; Repair starts them,
    // and editing the path box forgets them. A single file is simply put in
    // the path box.
    void setPaths(const std::vector<std::string>& paths);
    // Puts everything the Status box holds on the clipboard.
    void copyReport();

    // RepairView, on the UI thread (the worker's calls arrive through a UiThreadView).
    void appendStatus(const std::string& line) override;
    void showErrorBox(const std::string& message) override;
    void showInformationBox(const std::string& message) override;
    void focusPathBox() override;
    void setBusy(bool busy) override;
    void showProgress(uint64_t done, uint64_t total) override;
    void appendStatusLines(const std::vector<std::string>& lines) override;
    void showFileNumber(size_t number, size_t total) override;

private:
    void createControls();
    void fitToTexts();
    static wxString fileNumberText(size_t number, size_t total);
    void onBrowse(wxCommandEvent& event);
    void chooseFolder();
    void onPathEdited(wxCommandEvent& event);
    void onStatusMenu(wxContextMenuEvent& event);
    void startBatch(std::vector<std::string> items);
    void moveFocusOffButtons();
    void onRepair(wxCommandEvent& event);
    void onClose(wxCommandEvent& event);
    void onRepairFinished();
    void showMessageBox(const std::string& message, long iconStyle);

    wxFont boldFont;
    wxStaticText* description = nullptr;
    wxStaticText* prompt = nullptr;
    wxStaticText* backupNote = nullptr;
    wxStaticBox* statusGroup = nullptr;
    wxButton* closeButton = nullptr;
    wxTextCtrl* pathBox = nullptr;
    wxTextCtrl* statusBox = nullptr;
    wxGauge* progressBar = nullptr;
    wxStaticText* fileNumber = nullptr;
    wxButton* browseButton = nullptr;
    wxButton* repairButton = nullptr;
    // The button that had the focus when Repair started, to give it back.
    wxWindow* focusBeforeRepair = nullptr;
    bool pathBoxFocusRequested = false;
    std::optional<wxBusyCursor> busyCursor;
    // What setPaths was given, while the path box still shows it.
    std::vector<std::string> pendingItems;
    bool batchRunning = false;
    // Last member: destroyed first, so a running repair is stopped and has
    // cleaned up before anything it reports to goes away.
    BackgroundRepair repair;
};

}  // namespace trimora
