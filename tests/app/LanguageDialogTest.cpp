// The dialog in other languages: under the pseudo-translation every text it
// shows is wrapped in [[...]] (a plain one was never marked), and in German
// and Japanese the layout grows so that no text is cut and no control
// covers another. The English layout is the fixed one (RepairDialogTest).
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "GuiDriver.h"
#include "app/CRepairDlg.h"
#include "app/TextFit.h"
#include "errors/Translation.h"
#include "support/PptBuilder.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using guitest::ModalAnswerer;

// Runs under LC_ALL=C.UTF-8 (see CMakeLists.txt), where LANGUAGE chooses.
void useLanguage(const char* language)
{
    ::setenv("LANGUAGE", language, 1);
    setUpTranslation();
}

void writeDeck(const std::string& path, int flattened)
{
    test::DeckContents contents;
    contents.flattened = flattened;
    contents.plain = 1;
    test::deck(contents).write(path);
}

// The line, less every [[...]], innermost first, then less every error
// detail in single brackets (codes and the system's words, not ours).
std::string withoutPseudo(std::string line)
{
    for (;;) {
        const size_t close = line.find("]]");
        const size_t open = close == std::string::npos ? std::string::npos : line.rfind("[[", close);
        if (open == std::string::npos) {
            break;
        }
        line.erase(open, close + 2 - open);
    }
    std::string rest;
    int depth = 0;
    for (const char c : line) {
        depth += c == '[' ? 1 : 0;
        if (depth == 0) {
            rest += c;
        }
        depth -= c == ']' && depth > 0 ? 1 : 0;
    }
    return rest;
}

// Words (two letters or more) that are not names the test allows.
bool plainEnglish(std::string line, const std::vector<std::string>& names)
{
    line = withoutPseudo(line);
    for (const std::string& name : names) {
        for (size_t at; (at = line.find(name)) != std::string::npos;) {
            line.erase(at, name.size());
        }
    }
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (std::isalpha(static_cast<unsigned char>(line[i])) && std::isalpha(static_cast<unsigned char>(line[i + 1]))) {
            return true;
        }
    }
    return false;
}

class LanguageDialogTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        useLanguage(GetParam());
        dialog = new CRepairDlg(nullptr);
        dialog->Show();
        ASSERT_TRUE(guitest::waitUntil([this] { return dialog->IsShownOnScreen(); }));
        guitest::settle();
    }

    void TearDown() override
    {
        dialog->Destroy();
        guitest::settle(50);
        useLanguage("");
    }

    wxWindow& control(int id) { return *dialog->FindWindow(id); }

    void repair(const std::vector<std::string>& paths, size_t boxes)
    {
        dialog->setPaths(paths);
        wxCommandEvent click(wxEVT_BUTTON, CRepairDlg::ID_REPAIR);
        click.SetEventObject(&control(CRepairDlg::ID_REPAIR));
        dialog->ProcessWindowEvent(click);
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return answerer.boxes.size() >= boxes && control(CRepairDlg::ID_REPAIR).IsEnabled(); }, 30000));
    }

    test::ScratchDir scratch;
    ModalAnswerer answerer;
    CRepairDlg* dialog = nullptr;
};

TEST_P(LanguageDialogTest, EveryTextFitsAndNoControlCoversAnother)
{
    const wxRect client(wxPoint(0, 0), dialog->GetClientSize());
    std::vector<wxWindow*> children(dialog->GetChildren().begin(), dialog->GetChildren().end());
    for (wxWindow* child : children) {
        SCOPED_TRACE(child->GetLabel().utf8_string());
        const wxRect rect = child->GetRect();
        EXPECT_TRUE(client.Contains(rect)) << "outside the dialog";
        if (auto* text = dynamic_cast<wxStaticText*>(child)) {
            // What the text itself takes (a fixed-size label's best size is its size).
            const wxSize needed = textSize(*text, text->GetLabel());
            EXPECT_LE(needed.x, rect.width) << "text cut off at the right";
            EXPECT_LE(needed.y, rect.height) << "text cut off at the bottom";
        } else if (auto* button = dynamic_cast<wxButton*>(child)) {
            const wxSize caption = button->GetTextExtent(wxStripMenuCodes(button->GetLabel()));
            EXPECT_LT(caption.x, rect.width) << "caption cut off";
        }
        for (wxWindow* other : children) {
            const bool framed = dynamic_cast<wxStaticBox*>(child) != nullptr || dynamic_cast<wxStaticBox*>(other) != nullptr;
            // The progress bar and the file number share the room under
            // the Status box with nothing but each other.
            if (other == child || framed) {
                continue;
            }
            EXPECT_FALSE(rect.Intersects(other->GetRect())) << "covers " << other->GetLabel().utf8_string();
        }
    }
    // The caption Repair takes while several files are repaired fits too.
    auto& repairButton = dynamic_cast<wxButton&>(control(CRepairDlg::ID_REPAIR));
    const wxString stop = wxString::FromUTF8(_("&Stop"));
    EXPECT_LT(repairButton.GetTextExtent(wxStripMenuCodes(stop)).x, repairButton.GetSize().x);
    // And the widest file number under the progress bar.
    dialog->showFileNumber(999, 999);
    auto& fileNumber = control(CRepairDlg::ID_FILE_NUMBER);
    const wxSize number = textSize(fileNumber, fileNumber.GetLabel());
    EXPECT_LE(number.x, fileNumber.GetSize().x);
    EXPECT_LE(number.y, fileNumber.GetSize().y);
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageDialogTest, ::testing::Values("x-pseudo", "de", "ja"));

class PseudoDialogTest : public LanguageDialogTest {};

TEST_P(PseudoDialogTest, EveryTextTheDialogShowsIsTranslated)
{
    // A label wrapped onto several lines is one text.
    for (wxWindow* child : dialog->GetChildren()) {
        wxString label = child->GetLabel();
        label.Replace("\n", " ");
        EXPECT_FALSE(plainEnglish(label.utf8_string(), {})) << label;
    }

    const std::string flat = scratch.file("flat.ppt");
    writeDeck(flat, 2);
    const std::string clean = scratch.file("clean.ppt");
    writeDeck(clean, 0);
    const std::string notDeck = scratch.file("notes.ppt");
    test::writeFileBytes(notDeck, test::Bytes{'t', 'e', 'x', 't'});
    repair({flat}, 1);
    repair({scratch.file("missing.ppt")}, 2);
    repair({notDeck}, 3);
    repair({clean, flat, notDeck}, 4);
    dialog->setPaths({clean, scratch.path()});

    const std::vector<std::string> names = {"flat.ppt", "flat (Backup).ppt", "clean.ppt", "notes.ppt", scratch.path()};
    auto& status = dynamic_cast<wxTextCtrl&>(control(CRepairDlg::ID_STATUS_BOX));
    for (const std::string& line : guitest::linesOf(status.GetValue())) {
        EXPECT_FALSE(plainEnglish(line, names)) << "status line: " << line;
    }
    for (const ModalAnswerer::MessageBox& box : answerer.boxes) {
        for (const std::string& line : guitest::linesOf(wxString::FromUTF8(box.message))) {
            EXPECT_FALSE(plainEnglish(line, names)) << "message box: " << line;
        }
    }
    // What the path box shows for several items.
    auto& pathBox = dynamic_cast<wxTextCtrl&>(control(CRepairDlg::ID_PATH_BOX));
    EXPECT_FALSE(plainEnglish(pathBox.GetValue().utf8_string(), {})) << pathBox.GetValue();
}

INSTANTIATE_TEST_SUITE_P(Pseudo, PseudoDialogTest, ::testing::Values("x-pseudo"));

}  // namespace
}  // namespace trimora
