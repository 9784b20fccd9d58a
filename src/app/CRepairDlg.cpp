#include "app/CRepairDlg.h"

#include <algorithm>
#include <cstring>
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
#include "app/TextFit.h"
#include "app/TypedPath.h"
#include "files/PathText.h"
#include "errors/Translation.h"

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

// Room the progress bar keeps when buttons grow for longer labels.
constexpr int PROGRESS_MIN_WIDTH = 60;

// The Open dialog's filter: its label, then its patterns. GTK matches
// patterns case-sensitively, so they also take DECK.PPT under the same label.
const char* const PPT_FILTER_LABEL = N_("PowerPoint 97-2003 files (*.ppt, *.pps, *.pot)");
constexpr const char* PPT_PATTERNS = "*.[pP][pP][tT];*.[pP][pP][sS];*.[pP][oO][tT]";

// TRANSLATORS: the button that starts a repair and, while several files
// are repaired, stops it; "&" marks the access key.
const char* const REPAIR_LABEL = N_("&Repair");
const char* const STOP_LABEL = N_("&Stop");

// Our texts in the user's language, as wx takes them.
wxString ui(const char* translated) { return wxString::FromUTF8(translated); }

bool isEnglish(const char* english) { return std::strcmp(_(english), english) == 0; }

const char* const DESCRIPTION = N_("This tool repairs PPT files optimized with older versions of Trimora, "
                                   "allowing them to display correctly in PowerPoint 2010.");
const char* const PROMPT = N_("Please select the file you wish to repair:");
const char* const BACKUP_NOTE = N_("Before repairing your file, a backup copy will be saved in the same folder.");
const char* const BROWSE_LABEL = N_("&Browse...");
const char* const CLOSE_LABEL = N_("Close");
// The widest the file number gets in practice, to make room for.
constexpr size_t FILE_NUMBER_SAMPLE = 999;

// Adds a button to the Open chooser that ends it with ID_CHOOSE_FOLDER, as
// GTK's chooser for files cannot return a folder.
class ChooseFolderButton : public wxFileDialogCustomizeHook {
public:
    explicit ChooseFolderButton(wxDialog& chooser) : chooser(chooser) {}

    void AddCustomControls(wxFileDialogCustomize& customizer) override
    {
        customizer.AddButton(ui(_("Choose a &Folder...")))->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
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
        ui(_(DESCRIPTION)),
        position(DESCRIPTION_RECT), size(DESCRIPTION_RECT), wxST_NO_AUTORESIZE);
    description->SetFont(boldFont);
    description->Wrap(description->GetSize().GetWidth());

    prompt = new wxStaticText(this, wxID_ANY, ui(_(PROMPT)),
                     position(PROMPT_RECT), size(PROMPT_RECT), wxST_NO_AUTORESIZE);

    pathBox = new wxTextCtrl(this, ID_PATH_BOX, wxEmptyString, position(PATH_BOX_RECT), size(PATH_BOX_RECT));
    browseButton = new wxButton(this, ID_BROWSE, ui(_(BROWSE_LABEL)), position(BROWSE_RECT), size(BROWSE_RECT));

    statusGroup = new wxStaticBox(this, wxID_ANY, ui(_("Status")), position(STATUS_GROUP_RECT), size(STATUS_GROUP_RECT));
    statusBox = new wxTextCtrl(this, ID_STATUS_BOX, wxEmptyString, position(STATUS_BOX_RECT), size(STATUS_BOX_RECT),
                               wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxALWAYS_SHOW_SB | wxBORDER_NONE);
    statusBox->DisableFocusFromKeyboard();
    // Shown only while a repair runs.
    progressBar = new wxGauge(this, ID_PROGRESS, PROGRESS_STEPS, position(PROGRESS_RECT), size(PROGRESS_RECT));
    progressBar->Hide();
    fileNumber = new wxStaticText(this, ID_FILE_NUMBER, wxEmptyString, position(FILE_NUMBER_RECT),
                                  size(FILE_NUMBER_RECT), wxST_NO_AUTORESIZE);
    fileNumber->Hide();

    repairButton = new wxButton(this, ID_REPAIR, ui(_(REPAIR_LABEL)), position(REPAIR_RECT), size(REPAIR_RECT));
    repairButton->SetDefault();
    closeButton = new wxButton(this, ID_CLOSE, ui(_(CLOSE_LABEL)), position(CLOSE_RECT), size(CLOSE_RECT));

    backupNote = new wxStaticText(this, ID_BACKUP_NOTE,
                                  ui(_(BACKUP_NOTE)),
                                  position(BACKUP_NOTE_RECT), size(BACKUP_NOTE_RECT), wxST_NO_AUTORESIZE);
    fitToTexts();
}

// The fixed layout holds the English texts. A translation that needs more
// room gets it: a wider button takes it from the box or bar beside it, a
// longer text wraps onto more lines and moves what is below it down. In
// English nothing moves.
void CRepairDlg::fitToTexts()
{
    const auto pixels = [this](const DluRect& r) {
        return wxRect(ConvertDialogToPixels(wxPoint(r.x, r.y)), ConvertDialogToPixels(wxSize(r.width, r.height)));
    };
    // What a button needs beyond what its English labels take, or its rectangle.
    const auto buttonExtra = [&](wxButton* button, std::initializer_list<const char*> labels, const DluRect& r) {
        const wxString shown = button->GetLabel();
        int extra = 0;
        for (const char* english : labels) {
            if (isEnglish(english)) {
                continue;
            }
            button->SetLabel(ui(english));
            button->InvalidateBestSize();
            const int englishWidth = std::max(button->GetBestSize().GetWidth(), pixels(r).GetWidth());
            button->SetLabel(ui(_(english)));
            button->InvalidateBestSize();
            extra = std::max(extra, button->GetBestSize().GetWidth() - englishWidth);
        }
        button->SetLabel(shown);
        button->InvalidateBestSize();
        return extra;
    };
    const int browseExtra = buttonExtra(browseButton, {BROWSE_LABEL}, BROWSE_RECT);
    const int closeExtra = buttonExtra(closeButton, {CLOSE_LABEL}, CLOSE_RECT);
    const int repairExtra = buttonExtra(repairButton, {REPAIR_LABEL, STOP_LABEL}, REPAIR_RECT);
    if (browseExtra == 0 && closeExtra == 0 && repairExtra == 0 && isEnglish(DESCRIPTION) && isEnglish(PROMPT) &&
        isEnglish(BACKUP_NOTE) && fileNumberText(FILE_NUMBER_SAMPLE, FILE_NUMBER_SAMPLE) ==
                                      wxString::Format("File %zu of %zu", FILE_NUMBER_SAMPLE, FILE_NUMBER_SAMPLE)) {
        return;
    }

    struct Placed {
        wxWindow* window;
        DluRect dlu;
        wxRect rect;
        int extraHeight = 0;
    };
    std::vector<Placed> placed;
    for (const auto& [window, dlu] : std::initializer_list<std::pair<wxWindow*, DluRect>>{
             {description, DESCRIPTION_RECT}, {backupNote, BACKUP_NOTE_RECT}, {prompt, PROMPT_RECT},
             {pathBox, PATH_BOX_RECT}, {browseButton, BROWSE_RECT}, {statusGroup, STATUS_GROUP_RECT},
             {statusBox, STATUS_BOX_RECT}, {progressBar, PROGRESS_RECT}, {repairButton, REPAIR_RECT},
             {closeButton, CLOSE_RECT}, {fileNumber, FILE_NUMBER_RECT}}) {
        placed.push_back({window, dlu, pixels(dlu)});
    }
    const auto find = [&](wxWindow* window) -> Placed& {
        return *std::find_if(placed.begin(), placed.end(), [window](const Placed& p) { return p.window == window; });
    };

    // Buttons grow to the left, into the path box and the progress bar.
    find(browseButton).rect.x -= browseExtra;
    find(browseButton).rect.width += browseExtra;
    find(pathBox).rect.width -= browseExtra;
    const int bottomRoom = pixels(PROGRESS_RECT).GetWidth() - ConvertDialogToPixels(wxSize(PROGRESS_MIN_WIDTH, 0)).x;
    const int bottomExtra = std::min(closeExtra + repairExtra, std::max(bottomRoom, 0));
    const int closeShare = std::min(closeExtra, bottomExtra);
    find(closeButton).rect.x -= closeShare;
    find(closeButton).rect.width += closeShare;
    find(repairButton).rect.x -= bottomExtra;
    find(repairButton).rect.width += bottomExtra - closeShare;
    find(progressBar).rect.width -= bottomExtra;
    find(fileNumber).rect.width -= bottomExtra;

    // Texts wrap to their width and take the lines they need.
    const auto fitText = [&](wxStaticText* text, const wxString& english, const wxString& translated) {
        Placed& p = find(text);
        const int englishHeight = std::max(textSize(*text, wrapText(*text, english, p.rect.width)).GetHeight(),
                                           p.rect.height);
        const wxString lines = wrapText(*text, translated, p.rect.width);
        text->SetLabel(lines);
        p.extraHeight = std::max(0, textSize(*text, lines).GetHeight() - englishHeight);
    };
    if (!isEnglish(DESCRIPTION)) {
        fitText(description, ui(DESCRIPTION), ui(_(DESCRIPTION)));
    }
    if (!isEnglish(BACKUP_NOTE)) {
        fitText(backupNote, ui(BACKUP_NOTE), ui(_(BACKUP_NOTE)));
    }
    if (!isEnglish(PROMPT)) {
        fitText(prompt, ui(PROMPT), ui(_(PROMPT)));
    }
    const wxString widestNumber = fileNumberText(FILE_NUMBER_SAMPLE, FILE_NUMBER_SAMPLE);
    fitText(fileNumber, wxString::Format("File %zu of %zu", FILE_NUMBER_SAMPLE, FILE_NUMBER_SAMPLE), widestNumber);
    fileNumber->SetLabel(wxString());

    // Whatever lies below a grown text moves down by what it grew.
    int grown = 0;
    for (Placed& p : placed) {
        int above = 0;
        for (const Placed& other : placed) {
            if (other.dlu.y + other.dlu.height <= p.dlu.y) {
                above += other.extraHeight;
            }
        }
        grown += p.extraHeight;
        p.window->SetSize(p.rect.x, p.rect.y + above, p.rect.width, p.rect.height + p.extraHeight);
    }
    SetClientSize(ConvertDialogToPixels(wxSize(DIALOG_WIDTH, DIALOG_HEIGHT)) + wxSize(0, grown));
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

wxString CRepairDlg::fileNumberText(size_t number, size_t total)
{
    // TRANSLATORS: under the progress bar while several files are repaired.
    return ui(printed(_("File %1$s of %2$s"), {std::to_string(number), std::to_string(total)}).c_str());
}

void CRepairDlg::showFileNumber(size_t number, size_t total)
{
    fileNumber->SetLabel(total == 0 ? wxString() : fileNumberText(number, total));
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
    // TRANSLATORS: the title of the chooser of files to repair.
    wxFileDialog chooser(this, ui(_("Open")), wxEmptyString, wxEmptyString,
                         ui(_(PPT_FILTER_LABEL)) + "|" + PPT_PATTERNS, wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE);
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
    wxDirDialog chooser(this, ui(_("Choose a folder")), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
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
    menu.Append(ID_COPY_REPORT, ui(_("&Copy Report")));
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
    repairButton->SetLabel(ui(_(STOP_LABEL)));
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
        repairButton->SetLabel(ui(_(REPAIR_LABEL)));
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
