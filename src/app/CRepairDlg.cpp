#include "app/CRepairDlg.h"

#include <functional>
#include <utility>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filedlgcustomize.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/AppIcon.h"
#include "app/BatchPlan.h"
#include "app/CFontOccManager.h"
#include "app/PathDropTarget.h"
#include "app/TypedPath.h"
#include "files/PathText.h"

namespace trimora {

namespace {

// Dialog size and control rectangles, in dialog units.
constexpr int DIALOG_WIDTH = 320;
constexpr int DIALOG_HEIGHT = 170;

struct DluRect {
    int x, y, width, height;
};

constexpr DluRect DESCRIPTION_RECT{7, 7, 306, 16};
constexpr DluRect PROMPT_RECT{7, 43, 306, 8};
constexpr DluRect PATH_BOX_RECT{7, 55, 252, 14};
constexpr DluRect BROWSE_RECT{263, 55, 50, 14};
constexpr DluRect STATUS_GROUP_RECT{7, 76, 306, 66};
constexpr DluRect STATUS_BOX_RECT{12, 87, 296, 52};
// Under the Status box, in the free band left of the buttons, so every
// other control keeps its place.
constexpr DluRect PROGRESS_RECT{7, 150, 193, 7};
constexpr DluRect REPAIR_RECT{207, 149, 50, 14};
constexpr DluRect CLOSE_RECT{263, 149, 50, 14};
// Under the progress bar, shown only while several files are repaired.
constexpr DluRect FILE_NUMBER_RECT{7, 159, 193, 8};
constexpr DluRect BACKUP_NOTE_RECT{7, 27, 306, 8};

// The Open dialog's filter. GTK matches patterns case-sensitively, so the
// patterns also take DECK.PPT under the same label.
constexpr const char* PPT_FILTER =
    "PowerPoint 97-2003 files (*.ppt, *.pps, *.pot)|*.[pP][pP][tT];*.[pP][pP][sS];*.[pP][oO][tT]";

const char* const REPAIR_LABEL = "&Repair";
const char* const STOP_LABEL = "&Stop";

// Adds a button to the Open chooser that ends it with ID_CHOOSE_FOLDER, as
// GTK's chooser for files cannot return a folder.
class ChooseFolderButton : public wxFileDialogCustomizeHook {
public:
    explicit ChooseFolderButton(wxDialog& chooser) : chooser(chooser) {}

    void AddCustomControls(wxFileDialogCustomize& customizer) override
    {
        customizer.AddButton("Choose a &Folder...")->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
            chooser.EndModal(CRepairDlg::ID_CHOOSE_FOLDER);
        });
    }

private:
    wxDialog& chooser;
};

// Steps of the progress bar; the driver counts bytes, far too many for a gauge.
constexpr int PROGRESS_STEPS = 1000;

}  // namespace

CRepairDlg::CRepairDlg(wxWindow* parent, RepairTools tools)
    : repair(*this, std::move(tools), [this](std::function<void()> task) { CallAfter(std::move(task)); })
{
    // Created in two steps so that the font is in place before the size
    // and the control rectangles are converted from dialog units.
    Create(parent, wxID_ANY, TITLE, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxDIALOG_NO_PARENT);
    CFontOccManager::applyTo(*this);
    boldFont = CFontOccManager::messageFont().Bold();

    SetClientSize(ConvertDialogToPixels(wxSize(DIALOG_WIDTH, DIALOG_HEIGHT)));
    createControls();
    SetIcons(appIconBundle());
    SetEscapeId(ID_CLOSE);

    const auto receivePaths = [this](const std::vector<std::string>& paths) { setPaths(paths); };
    SetDropTarget(new PathDropTarget(receivePaths));
    // The path box would otherwise take the drop as text (a file:// URI).
    pathBox->SetDropTarget(new PathDropTarget(receivePaths));

    Bind(wxEVT_BUTTON, &CRepairDlg::onBrowse, this, ID_BROWSE);
    pathBox->Bind(wxEVT_TEXT, &CRepairDlg::onPathEdited, this);
    statusBox->Bind(wxEVT_CONTEXT_MENU, &CRepairDlg::onStatusMenu, this);
    Bind(wxEVT_BUTTON, &CRepairDlg::onRepair, this, ID_REPAIR);
    // Escape and the close box arrive here too, as a click on Close.
    Bind(wxEVT_BUTTON, &CRepairDlg::onClose, this, ID_CLOSE);
    Centre();
}

CRepairDlg::~CRepairDlg() = default;

void CRepairDlg::createControls()
{
    const auto position = [this](const DluRect& r) { return ConvertDialogToPixels(wxPoint(r.x, r.y)); };
    const auto size = [this](const DluRect& r) { return ConvertDialogToPixels(wxSize(r.width, r.height)); };

    // Created in tab order, which is also the keyboard order.
    description = new wxStaticText(
        this, ID_DESCRIPTION,
        "This tool repairs PPT files optimized with older versions of Trimora, "
        "allowing them to display correctly in PowerPoint 2010.",
        position(DESCRIPTION_RECT), size(DESCRIPTION_RECT), wxST_NO_AUTORESIZE);
    description->SetFont(boldFont);
    description->Wrap(description->GetSize().GetWidth());

    new wxStaticText(this, wxID_ANY, "Please select the file you wish to repair:",
                     position(PROMPT_RECT), size(PROMPT_RECT), wxST_NO_AUTORESIZE);

    pathBox = new wxTextCtrl(this, ID_PATH_BOX, wxEmptyString, position(PATH_BOX_RECT), size(PATH_BOX_RECT));
    browseButton = new wxButton(this, ID_BROWSE, "&Browse...", position(BROWSE_RECT), size(BROWSE_RECT));

    new wxStaticBox(this, wxID_ANY, "Status", position(STATUS_GROUP_RECT), size(STATUS_GROUP_RECT));
    statusBox = new wxTextCtrl(this, ID_STATUS_BOX, wxEmptyString, position(STATUS_BOX_RECT), size(STATUS_BOX_RECT),
                               wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxALWAYS_SHOW_SB | wxBORDER_NONE);
    statusBox->DisableFocusFromKeyboard();
    // Shown only while a repair runs.
    progressBar = new wxGauge(this, ID_PROGRESS, PROGRESS_STEPS, position(PROGRESS_RECT), size(PROGRESS_RECT));
    progressBar->Hide();
    fileNumber = new wxStaticText(this, ID_FILE_NUMBER, wxEmptyString, position(FILE_NUMBER_RECT),
                                  size(FILE_NUMBER_RECT), wxST_NO_AUTORESIZE);
    fileNumber->Hide();

    repairButton = new wxButton(this, ID_REPAIR, REPAIR_LABEL, position(REPAIR_RECT), size(REPAIR_RECT));
    repairButton->SetDefault();
    new wxButton(this, ID_CLOSE, "Close", position(CLOSE_RECT), size(CLOSE_RECT));

    new wxStaticText(this, ID_BACKUP_NOTE, "Before repairing your file, a backup copy will be saved in the same folder.",
                     position(BACKUP_NOTE_RECT), size(BACKUP_NOTE_RECT), wxST_NO_AUTORESIZE);
}

void CRepairDlg::setPath(const std::string& path)
{
    pathBox->ChangeValue(wxString::FromUTF8(path));
    pathBox->SetInsertionPointEnd();
    pathBox->ShowPosition(pathBox->GetLastPosition());
}

void CRepairDlg::setPaths(const std::vector<std::string>& paths)
{
    if (paths.empty()) {
        return;
    }
    if (paths.size() == 1 && !isFolder(paths.front())) {
        pendingItems.clear();
        setPath(paths.front());
        return;
    }
    pendingItems = paths;
    setPath(describeItems(paths));
}

void CRepairDlg::copyReport()
{
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(statusBox->GetValue()));
        wxTheClipboard->Close();
    }
}

void CRepairDlg::appendStatus(const std::string& line)
{
    appendStatusLines({line});
}

void CRepairDlg::appendStatusLines(const std::vector<std::string>& lines)
{
    if (lines.empty()) {
        return;
    }
    // One append and one scroll for all the lines. A line break only between
    // lines, so the box never starts with an empty one.
    wxString text;
    for (const std::string& line : lines) {
        if (!text.empty() || !statusBox->IsEmpty()) {
            text += "\n";
        }
        text += wxString::FromUTF8(line);
    }
    statusBox->AppendText(text);
    statusBox->ShowPosition(statusBox->GetLastPosition());
}

void CRepairDlg::showFileNumber(size_t number, size_t total)
{
    fileNumber->SetLabel(total == 0 ? wxString() : wxString::Format("File %zu of %zu", number, total));
}

void CRepairDlg::showErrorBox(const std::string& message)
{
    showMessageBox(message, wxICON_ERROR);
}

void CRepairDlg::showInformationBox(const std::string& message)
{
    showMessageBox(message, wxICON_INFORMATION);
}

void CRepairDlg::focusPathBox()
{
    pathBoxFocusRequested = true;
    pathBox->SetFocus();
}

void CRepairDlg::setBusy(bool busy)
{
    if (busy) {
        busyCursor.emplace();
    } else {
        busyCursor.reset();
    }
}

void CRepairDlg::showProgress(uint64_t done, uint64_t total)
{
    if (total == 0) {
        return;
    }
    const double fraction = done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    progressBar->SetValue(static_cast<int>(fraction * PROGRESS_STEPS));
}

void CRepairDlg::showMessageBox(const std::string& message, long iconStyle)
{
    // The generic box, because GTK's native one shows no error or
    // information icon. The busy cursor would claim the box is busy too, so
    // it steps aside while the user reads the message.
    const bool wasBusy = busyCursor.has_value();
    busyCursor.reset();
    wxGenericMessageDialog box(this, wxString::FromUTF8(message), TITLE, wxOK | iconStyle);
    box.ShowModal();
    if (wasBusy) {
        busyCursor.emplace();
    }
}

void CRepairDlg::onBrowse(wxCommandEvent&)
{
    // GTK's Open chooser returns only existing files, so a typed name never
    // needs the default extension added.
    wxFileDialog chooser(this, "Open", wxEmptyString, wxEmptyString, PPT_FILTER,
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE);
    ChooseFolderButton folderButton(chooser);
    chooser.SetCustomizeHook(folderButton);
    const int answer = chooser.ShowModal();
    if (answer == ID_CHOOSE_FOLDER) {
        chooseFolder();
        return;
    }
    if (answer != wxID_OK) {
        return;
    }
    wxArrayString chosen;
    chooser.GetPaths(chosen);
    std::vector<std::string> paths;
    for (const wxString& path : chosen) {
        paths.push_back(path.utf8_string());
    }
    setPaths(paths);
}

void CRepairDlg::chooseFolder()
{
    wxDirDialog chooser(this, "Choose a folder", wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (chooser.ShowModal() == wxID_OK) {
        setPaths({chooser.GetPath().utf8_string()});
    }
}

void CRepairDlg::onPathEdited(wxCommandEvent& event)
{
    // The box no longer shows what was dropped or chosen.
    pendingItems.clear();
    event.Skip();
}

void CRepairDlg::onStatusMenu(wxContextMenuEvent&)
{
    wxMenu menu;
    menu.Append(ID_COPY_REPORT, "&Copy Report");
    menu.Enable(ID_COPY_REPORT, !statusBox->IsEmpty());
    menu.Bind(wxEVT_MENU, [this](wxCommandEvent&) { copyReport(); }, ID_COPY_REPORT);
    statusBox->PopupMenu(&menu);
}

void CRepairDlg::moveFocusOffButtons()
{
    // A disabled button keeps GTK's focus and swallows the keys, Escape
    // included; the path box takes them while the repair runs.
    wxWindow* focus = wxWindow::FindFocus();
    focusBeforeRepair = focus == browseButton || focus == repairButton ? focus : nullptr;
    pathBoxFocusRequested = false;
    if (focusBeforeRepair != nullptr) {
        // GTK selects an entry's whole text when it takes the focus; keep
        // the caret and selection the user left there.
        long from = 0;
        long to = 0;
        pathBox->GetSelection(&from, &to);
        pathBox->SetFocus();
        pathBox->SetSelection(from, to);
    }
}

void CRepairDlg::onRepair(wxCommandEvent&)
{
    if (repair.isRunning()) {
        // Stop: the batch ends at its next safe point and still sums up.
        if (batchRunning && repairButton->IsEnabled()) {
            repair.requestStop();
            moveFocusOffButtons();
            repairButton->Disable();
        }
        // Otherwise Enter reaches the default button only while it is
        // enabled; this covers a click queued before it was disabled.
        return;
    }
    std::vector<std::string> items = pendingItems;
    if (items.empty()) {
        // A typed folder is searched as a dropped one.
        const std::string typed = pathToRepair(pathBox->GetValue().utf8_string());
        if (!typed.empty() && isFolder(typed)) {
            items.push_back(typed);
        }
    }
    if (items.size() > 1 || (items.size() == 1 && isFolder(items.front()))) {
        startBatch(std::move(items));
        return;
    }
    moveFocusOffButtons();
    browseButton->Disable();
    repairButton->Disable();
    progressBar->SetValue(0);
    progressBar->Show();
    const std::string path = items.empty() ? pathToRepair(pathBox->GetValue().utf8_string()) : items.front();
    repair.start(path, [this] { onRepairFinished(); });
}

void CRepairDlg::startBatch(std::vector<std::string> items)
{
    focusBeforeRepair = nullptr;
    pathBoxFocusRequested = false;
    // Repair stays enabled as Stop and may keep the focus; Browse may not.
    if (wxWindow::FindFocus() == browseButton) {
        moveFocusOffButtons();
    }
    batchRunning = true;
    browseButton->Disable();
    repairButton->SetLabel(STOP_LABEL);
    progressBar->SetValue(0);
    progressBar->Show();
    fileNumber->SetLabel(wxString());
    fileNumber->Show();
    repair.startBatch(std::move(items), [this] { onRepairFinished(); });
}

void CRepairDlg::onRepairFinished()
{
    progressBar->Hide();
    fileNumber->Hide();
    if (batchRunning) {
        batchRunning = false;
        repairButton->SetLabel(REPAIR_LABEL);
    }
    browseButton->Enable();
    repairButton->Enable();
    // The button gets its focus back unless the command asked for the path
    // box (blank path) or the user moved on.
    if (focusBeforeRepair != nullptr && !pathBoxFocusRequested && wxWindow::FindFocus() == pathBox) {
        focusBeforeRepair->SetFocus();
    }
    focusBeforeRepair = nullptr;
}

void CRepairDlg::onClose(wxCommandEvent& event)
{
    // Nothing is asked: the repair stops at its next safe point, shows
    // nothing more, and is waited for when the dialog is destroyed.
    if (repair.isRunning()) {
        repair.stop();
        busyCursor.reset();
    }
    event.Skip();
}

}  // namespace trimora
