// Drives the real dialog through the X server: typed paths, clicks and keys,
// with the message boxes answered by a hook instead of a user.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "GuiDriver.h"
#include "app/CRepairDlg.h"
#include "support/PptBuilder.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using guitest::ModalAnswerer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t OLE_FLAG = 0x10;

void writeDeck(const std::string& path, int flattened, int withPicture, int plain)
{
    test::DeckContents contents;
    contents.flattened = flattened;
    contents.withPicture = withPicture;
    contents.plain = plain;
    test::deck(contents).write(path);
}

class RepairDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialog = new CRepairDlg();
        dialog->Show();
        ASSERT_TRUE(guitest::waitUntil([this] { return dialog->IsShownOnScreen(); }));
        guitest::settle();
    }

    void TearDown() override
    {
        dialog->Destroy();
        guitest::settle(50);
    }

    wxWindow& control(int id) { return *dialog->FindWindow(id); }
    wxTextCtrl& pathBox() { return dynamic_cast<wxTextCtrl&>(control(CRepairDlg::ID_PATH_BOX)); }
    wxTextCtrl& statusBox() { return dynamic_cast<wxTextCtrl&>(control(CRepairDlg::ID_STATUS_BOX)); }
    std::vector<std::string> statusLines() { return guitest::linesOf(statusBox().GetValue()); }

    void typePath(const std::string& text)
    {
        pathBox().Clear();
        ASSERT_TRUE(guitest::typeInto(pathBox(), text)) << "typed text did not arrive";
    }

    // Waits for the repair's final message box.
    void waitForBoxes(size_t count)
    {
        ASSERT_TRUE(guitest::waitUntil([&] { return answerer.boxes.size() >= count; }, 30000));
        guitest::settle(50);
    }

    test::ScratchDir scratch;  // also $TMPDIR, so leftover temporary files show
    ModalAnswerer answerer;
    CRepairDlg* dialog = nullptr;
};

TEST_F(RepairDialogTest, ControlsSitAtTheirDialogUnitRectanglesAndTheirTextsFit)
{
    struct Expected {
        int id;
        const char* label;
        wxRect dlu;
    };
    const wxWindowID prompt = wxWindow::FindWindowByLabel("Please select the file you wish to repair:", dialog)->GetId();
    const wxWindowID group = wxWindow::FindWindowByLabel("Status", dialog)->GetId();
    const std::vector<Expected> table = {
        {CRepairDlg::ID_DESCRIPTION,
         "This tool repairs PPT files optimized with older versions of Trimora, allowing them to display "
         "correctly in PowerPoint 2010.",
         {7, 7, 306, 16}},
        {prompt, "Please select the file you wish to repair:", {7, 43, 306, 8}},
        {CRepairDlg::ID_PATH_BOX, "", {7, 55, 252, 14}},
        {CRepairDlg::ID_BROWSE, "&Browse...", {263, 55, 50, 14}},
        {group, "Status", {7, 76, 306, 66}},
        {CRepairDlg::ID_STATUS_BOX, "", {12, 87, 296, 52}},
        {CRepairDlg::ID_REPAIR, "&Repair", {207, 149, 50, 14}},
        {CRepairDlg::ID_CLOSE, "Close", {263, 149, 50, 14}},
        {CRepairDlg::ID_BACKUP_NOTE, "Before repairing your file, a backup copy will be saved in the same folder.",
         {7, 27, 306, 8}},
    };

    EXPECT_EQ(dialog->GetTitle(), "Trimora Repair");
    EXPECT_EQ(dialog->GetClientSize(), dialog->ConvertDialogToPixels(wxSize(320, 170)));

    // Tab order is the order of creation, so the children come in the table's order.
    std::vector<wxWindowID> order;
    for (wxWindow* child : dialog->GetChildren()) {
        order.push_back(child->GetId());
    }
    std::vector<wxWindowID> expectedOrder;
    for (const auto& row : table) {
        expectedOrder.push_back(row.id);
    }
    EXPECT_EQ(order, expectedOrder);

    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        wxWindow& window = control(row.id);
        const wxRect expected(dialog->ConvertDialogToPixels(row.dlu.GetPosition()),
                              dialog->ConvertDialogToPixels(row.dlu.GetSize()));
        EXPECT_EQ(window.GetRect(), expected);
        if (dynamic_cast<wxTextCtrl*>(&window) != nullptr) {
            continue;
        }
        // Static texts keep the line breaks of their wrapping in the label.
        wxString label = window.GetLabel();
        label.Replace("\n", " ");
        EXPECT_EQ(label.utf8_string(), row.label);
        if (dynamic_cast<wxStaticText*>(&window) != nullptr) {
            const wxSize needed = window.GetBestSize();
            EXPECT_LE(needed.x, expected.width) << "text cut off at the right";
            EXPECT_LE(needed.y, expected.height) << "text cut off at the bottom";
        } else {
            // GTK's themed buttons ask for more padding than the layout gives
            // them; what matters is that the caption itself fits.
            const wxSize text = window.GetTextExtent(wxStripMenuCodes(window.GetLabel()));
            EXPECT_LT(text.x, expected.width) << "caption cut off";
            EXPECT_LT(text.y, expected.height) << "caption cut off";
        }
    }
    EXPECT_EQ(control(CRepairDlg::ID_DESCRIPTION).GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_TRUE(statusBox().IsMultiLine());
    EXPECT_FALSE(statusBox().IsEditable());
    EXPECT_FALSE(statusBox().AcceptsFocusFromKeyboard());
    auto& repair = dynamic_cast<wxButton&>(control(CRepairDlg::ID_REPAIR));
    EXPECT_EQ(dialog->GetDefaultItem(), &repair);
}

TEST_F(RepairDialogTest, FocusStartsInThePathBoxAndTabSkipsTheStatusBox)
{
    ASSERT_TRUE(guitest::waitUntil([&] { return wxWindow::FindFocus() == &pathBox(); }));
    const std::vector<int> cycle = {CRepairDlg::ID_BROWSE, CRepairDlg::ID_REPAIR, CRepairDlg::ID_CLOSE,
                                    CRepairDlg::ID_PATH_BOX};
    for (const int next : cycle) {
        guitest::pressKey(*dialog, WXK_TAB);
        EXPECT_TRUE(guitest::waitUntil([&] { return wxWindow::FindFocus() == &control(next); }, 2000))
            << "Tab did not move to control " << next;
    }
}

TEST_F(RepairDialogTest, RepairsOneFileThenAnotherAndTheLinesFollowOneAnother)
{
    const std::string flattened = scratch.file("flat.ppt");
    writeDeck(flattened, 2, 0, 1);
    const std::string clean = scratch.file("clean.ppt");
    writeDeck(clean, 0, 1, 2);

    // Enter in the path box runs Repair, the default button.
    typePath(flattened);
    guitest::pressKey(pathBox(), WXK_RETURN);
    waitForBoxes(1);

    // The second run is started with the mouse.
    typePath(clean);
    guitest::click(control(CRepairDlg::ID_REPAIR));
    waitForBoxes(2);

    EXPECT_THAT(statusLines(), ElementsAre("Checking file:", "flat.ppt", "Backing up your file as:",
                                           "flat (Backup).ppt", "Successfully fixed 2 flattened embedded objects.",
                                           "Checking file:", "clean.ppt", "No problems found."));
    ASSERT_EQ(answerer.boxes.size(), 2U);
    for (const auto& box : answerer.boxes) {
        EXPECT_EQ(box.title, "Trimora Repair");
        EXPECT_TRUE(box.style & wxICON_INFORMATION);
        EXPECT_TRUE(box.style & wxOK);
        EXPECT_FALSE(box.style & wxCANCEL);
    }
    EXPECT_EQ(answerer.boxes[0].message, "Successfully fixed 2 flattened embedded objects.");
    EXPECT_EQ(answerer.boxes[1].message, "No problems found.");

    // The dialog stays open, the file was repaired and nothing temporary is left.
    EXPECT_TRUE(dialog->IsShown());
    for (const uint32_t flags : test::readBack(flattened).allShapeFlags()) {
        EXPECT_EQ(flags & OLE_FLAG, 0U);
    }
    EXPECT_TRUE(std::filesystem::exists(scratch.file("flat (Backup).ppt")));
    EXPECT_FALSE(std::filesystem::exists(scratch.file("clean (Backup).ppt")));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

TEST_F(RepairDialogTest, FailureShowsTheMessageAsAStatusLineAndAnErrorBox)
{
    const std::string notPpt = scratch.file("notes.ppt");
    test::writeFileBytes(notPpt, test::Bytes{'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'});

    typePath(notPpt);
    guitest::click(control(CRepairDlg::ID_REPAIR));
    waitForBoxes(1);

    const auto& box = answerer.boxes.front();
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_EQ(box.title, "Trimora Repair");
    EXPECT_FALSE(box.message.empty());
    EXPECT_THAT(statusLines(), ElementsAre("Checking file:", "notes.ppt", box.message));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

TEST_F(RepairDialogTest, BlankPathAsksForAFileAndPutsTheFocusInThePathBox)
{
    typePath("   ");
    // Clicking Repair takes the focus away from the path box first.
    guitest::click(control(CRepairDlg::ID_REPAIR));
    waitForBoxes(1);

    EXPECT_EQ(answerer.boxes.front().message, "Please select a file to repair.");
    EXPECT_TRUE(answerer.boxes.front().style & wxICON_ERROR);
    EXPECT_TRUE(statusBox().IsEmpty());
    EXPECT_TRUE(guitest::waitUntil([&] { return wxWindow::FindFocus() == &pathBox(); }));
    EXPECT_EQ(pathBox().GetValue(), "   ");
}

TEST_F(RepairDialogTest, BrowseOffersPptFilesAndFillsThePathBoxOnlyWhenConfirmed)
{
    const std::string chosen = scratch.file("Chosen deck.PPT");
    writeDeck(chosen, 0, 0, 1);
    typePath("typed.ppt");

    guitest::click(control(CRepairDlg::ID_BROWSE));  // cancelled
    ASSERT_TRUE(guitest::waitUntil([&] { return answerer.choosers.size() == 1; }));
    EXPECT_EQ(pathBox().GetValue(), "typed.ppt");

    answerer.fileAnswer = chosen;
    guitest::click(control(CRepairDlg::ID_BROWSE));
    ASSERT_TRUE(guitest::waitUntil([&] { return answerer.choosers.size() == 2; }));
    ASSERT_TRUE(guitest::waitUntil([&] { return pathBox().GetValue().utf8_string() == chosen; }));
    EXPECT_EQ(pathBox().GetInsertionPoint(), pathBox().GetLastPosition());

    for (const auto& chooser : answerer.choosers) {
        EXPECT_EQ(chooser.wildcard, "PowerPoint 97-2003 Files (*.ppt)|*.[pP][pP][tT]");
        EXPECT_TRUE(chooser.style & wxFD_OPEN);
        EXPECT_TRUE(chooser.style & wxFD_FILE_MUST_EXIST);
    }
}

TEST_F(RepairDialogTest, DroppedFilesFillThePathBoxWithTheFirstOne)
{
    const std::vector<wxWindow*> targets = {dialog, &pathBox()};
    for (wxWindow* target : targets) {
        pathBox().ChangeValue("before");
        auto* drop = dynamic_cast<wxFileDropTarget*>(target->GetDropTarget());
        ASSERT_NE(drop, nullptr);
        wxArrayString files;
        files.Add("/decks/first deck.ppt");
        files.Add("/decks/second.ppt");
        EXPECT_TRUE(drop->OnDropFiles(0, 0, files));
        EXPECT_EQ(pathBox().GetValue(), "/decks/first deck.ppt");
        EXPECT_EQ(pathBox().GetInsertionPoint(), pathBox().GetLastPosition());
    }
}

// Escape, Close and the window's close box each end the modal dialog.
TEST_F(RepairDialogTest, EscapeCloseAndTheCloseBoxEndTheDialog)
{
    struct Way {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Way> ways = {
        {"Escape", [&] { guitest::pressKey(pathBox(), WXK_ESCAPE); }},
        {"Close", [&] { guitest::click(control(CRepairDlg::ID_CLOSE)); }},
        {"close box", [&] { dialog->Close(); }},
    };
    dialog->Hide();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Give up rather than hang when the way does not end the dialog.
        wxTimer guard;
        guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog->EndModal(-1); });
        guard.StartOnce(10000);
        dialog->CallAfter([&] {
            guitest::settle(200);
            way.act();
        });
        EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
        guard.Stop();
    }
}

}  // namespace
}  // namespace trimora
