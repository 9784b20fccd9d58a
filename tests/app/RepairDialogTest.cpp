// Drives the real dialog through the X server: typed paths, clicks and keys,
// with the message boxes answered by a hook instead of a user.
#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include "DeckGenerator.h"
#include "GuiDriver.h"
#include "app/CRepairDlg.h"
#include "support/PptBuilder.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using guitest::ModalAnswerer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr uint32_t OLE_FLAG = 0x10;

void writeDeck(const std::string& path, int flattened, int withPicture, int plain)
{
    test::DeckContents contents;
    contents.flattened = flattened;
    contents.withPicture = withPicture;
    contents.plain = plain;
    test::deck(contents).write(path);
}

// True when no shape claims an OLE object any more (decks with flattened
// shapes and plain ones only).
bool allOleFlagsCleared(const std::string& path)
{
    for (const uint32_t flags : test::readBack(path).allShapeFlags()) {
        if ((flags & OLE_FLAG) != 0) {
            return false;
        }
    }
    return true;
}

// What an injected driver is doing, as the test (UI) thread sees it.
struct DriverProbe {
    std::atomic<bool> inDriver{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> inBackup{false};
    std::atomic<int> outcome{-1};
    std::atomic<uint64_t> permille{0};  // of the progress reported so far
};

// Keeps the probe up to date around a driver run.
FixReport probed(DriverProbe& probe, const FixRequest& request,
                 const std::function<FixReport(const FixRequest&)>& driver)
{
    probe.inDriver = true;
    FixRequest watched = request;
    watched.onProgress = [&](uint64_t done, uint64_t total) {
        if (total != 0) {
            probe.permille = done >= total ? 1000 : done * 1000 / total;
        }
        request.onProgress(done, total);
    };
    FixReport report = driver(watched);
    probe.stopSeen = request.stop != nullptr && request.stop->load();
    probe.outcome = report.outcome;
    probe.inDriver = false;
    probe.returned = true;
    return report;
}

// A long repair: the first half of its progress is reported in steps a pause
// apart, the second half comes from the real driver. Asked to stop during
// the steps, it takes a moment to let go, as a driver closing its files
// would, and ends with outcome 2.
RepairTools::RequestFixer steppedDriver(DriverProbe& probe, int steps, std::chrono::milliseconds pause)
{
    return [&probe, steps, pause](const FixRequest& request) {
        return probed(probe, request, [&](const FixRequest& watched) {
            const auto stopped = [&] { return watched.stop != nullptr && watched.stop->load(); };
            const auto total = static_cast<uint64_t>(steps);
            for (uint64_t step = 1; step <= total && !stopped(); ++step) {
                std::this_thread::sleep_for(pause);
                watched.onProgress(step, 2 * total);
            }
            if (stopped()) {
                std::this_thread::sleep_for(1s);
                return FixReport{2, 0, "Stopped."};
            }
            FixRequest secondHalf = watched;
            secondHalf.onProgress = [&](uint64_t done, uint64_t all) {
                if (all != 0) {
                    watched.onProgress(all + done, 2 * all);
                }
            };
            return RepairTools::standard().fixRequest(secondHalf);
        });
    };
}

// The real driver with its progress reports slowed down, a pause at every
// new percent, so that a small deck takes a few seconds.
RepairTools::RequestFixer pacedRealDriver(DriverProbe& probe)
{
    return [&probe](const FixRequest& request) {
        return probed(probe, request, [](const FixRequest& watched) {
            FixRequest paced = watched;
            uint64_t shownPercent = 0;
            paced.onProgress = [&](uint64_t done, uint64_t total) {
                const uint64_t percent = total == 0 ? 0 : done / (total / 100 + 1);
                if (percent > shownPercent) {
                    shownPercent = percent;
                    std::this_thread::sleep_for(30ms);
                }
                watched.onProgress(done, total);
            };
            return RepairTools::standard().fixRequest(paced);
        });
    };
}

// A backup copy that takes its time, so the window can be closed during it.
RepairTools::BackupCopier slowBackup(DriverProbe& probe, RepairTools::BackupCopier real)
{
    return [&probe, real](const LockedDeck& deck, const std::string& to, const StepHook& step) {
        probe.inBackup = true;
        std::this_thread::sleep_for(1s);
        const CopyResult result = real(deck, to, step);
        probe.inBackup = false;
        return result;
    };
}

// What a timer of the test saw on one tick.
struct Sample {
    bool inDriver = false;
    int gauge = 0;
    bool gaugeShown = false;
    bool repairEnabled = false;
    bool browseEnabled = false;
    bool busy = false;
    std::vector<uint32_t> bar;  // the progress bar's pixels on the screen
};

class RepairDialogTest : public ::testing::Test {
protected:
    void SetUp() override { recreate(RepairTools::standard()); }

    void TearDown() override
    {
        if (dialog != nullptr) {
            dialog->Destroy();
            guitest::settle(50);
        }
    }

    // A fresh dialog that repairs with the given tools.
    void recreate(RepairTools tools)
    {
        if (dialog != nullptr) {
            dialog->Destroy();
            guitest::settle(50);
        }
        dialog = new CRepairDlg(nullptr, std::move(tools));
        dialog->Show();
        ASSERT_TRUE(guitest::waitUntil([this] { return dialog->IsShownOnScreen(); }));
        guitest::settle();
    }

    wxWindow& control(int id) { return *dialog->FindWindow(id); }
    wxTextCtrl& pathBox() { return dynamic_cast<wxTextCtrl&>(control(CRepairDlg::ID_PATH_BOX)); }
    wxTextCtrl& statusBox() { return dynamic_cast<wxTextCtrl&>(control(CRepairDlg::ID_STATUS_BOX)); }
    wxGauge& progressBar() { return dynamic_cast<wxGauge&>(control(CRepairDlg::ID_PROGRESS)); }
    std::vector<std::string> statusLines() { return guitest::linesOf(statusBox().GetValue()); }

    void typePath(const std::string& text)
    {
        pathBox().Clear();
        ASSERT_TRUE(guitest::typeInto(pathBox(), text)) << "typed text did not arrive";
    }

    // Waits for the repair's final message box and for the run to end.
    void waitForBoxes(size_t count)
    {
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return answerer.boxes.size() >= count && control(CRepairDlg::ID_REPAIR).IsEnabled(); }, 30000));
        guitest::settle(50);
    }

    // Clicks Repair and samples the dialog on every tick of a timer until
    // the run has shown its message box and ended.
    std::vector<Sample> repairWhileSampling(const std::string& path, const DriverProbe& probe)
    {
        std::vector<Sample> samples;
        guitest::ScreenReader screen;
        wxTimer sampler;
        sampler.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            samples.push_back({probe.inDriver, progressBar().GetValue(), progressBar().IsShown(),
                               control(CRepairDlg::ID_REPAIR).IsEnabled(), control(CRepairDlg::ID_BROWSE).IsEnabled(),
                               wxIsBusy(), screen.pixelsOf(progressBar())});
        });
        dialog->setPath(path);
        sampler.Start(25);
        guitest::click(control(CRepairDlg::ID_REPAIR));
        waitForBoxes(1);
        sampler.Stop();
        return samples;
    }

    // While the driver ran, the timer kept firing inside the event loop, the
    // progress bar was shown and moved forward, and Repair and Browse were off.
    static void expectAliveWhileTheDriverRan(const std::vector<Sample>& samples)
    {
        std::vector<Sample> during;
        std::copy_if(samples.begin(), samples.end(), std::back_inserter(during),
                     [](const Sample& s) { return s.inDriver; });
        EXPECT_GE(during.size(), 5U) << "the event loop stood still while the repair ran";
        std::set<int> values;
        int previous = 0;
        for (const Sample& s : during) {
            EXPECT_TRUE(s.gaugeShown);
            EXPECT_FALSE(s.repairEnabled);
            EXPECT_FALSE(s.browseEnabled);
            // The busy cursor is switched on by a task queued before the
            // first progress report, so it shows once the bar has moved.
            EXPECT_TRUE(s.busy || s.gauge == 0);
            EXPECT_GE(s.gauge, previous) << "the progress bar went back";
            previous = s.gauge;
            values.insert(s.gauge);
        }
        EXPECT_GE(values.size(), 3U) << "the progress bar did not advance";
        // The screen followed: the bar looked different early and late.
        const auto early = std::find_if(during.begin(), during.end(), [](const Sample& s) { return s.gauge > 0; });
        ASSERT_NE(early, during.end());
        const Sample& late = during.back();
        ASSERT_GT(late.gauge, early->gauge);

        EXPECT_NE(early->bar, late.bar) << "the screen did not follow: the window was not repainted";
    }

    // A dialog with the paced real driver, and a large deck for it; returns
    // the deck's path.
    std::string useRealDriverOnALargeDeck(DriverProbe& probe)
    {
        RepairTools tools = RepairTools::standard();
        tools.fixRequest = pacedRealDriver(probe);
        recreate(std::move(tools));
        const std::string path = scratch.file("large.ppt");
        largeDeckFlattened = bench::generateDeck(path, bench::DeckKind::EveryLevel, 2).flattened;
        return path;
    }

    // After the run: the controls are back as they were before it.
    void expectIdle()
    {
        EXPECT_TRUE(control(CRepairDlg::ID_REPAIR).IsEnabled());
        EXPECT_TRUE(control(CRepairDlg::ID_BROWSE).IsEnabled());
        EXPECT_FALSE(progressBar().IsShown());
        EXPECT_FALSE(wxIsBusy());
    }

    test::ScratchDir scratch;  // also $TMPDIR, so leftover temporary files show
    ModalAnswerer answerer;
    CRepairDlg* dialog = nullptr;
    int largeDeckFlattened = 0;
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
        {CRepairDlg::ID_PROGRESS, "", {7, 150, 193, 7}},
        {CRepairDlg::ID_FILE_NUMBER, "", {7, 159, 193, 8}},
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
        if (dynamic_cast<wxTextCtrl*>(&window) != nullptr || dynamic_cast<wxGauge*>(&window) != nullptr) {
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
    EXPECT_FALSE(progressBar().IsShown()) << "the progress bar shows only while a repair runs";
    EXPECT_FALSE(control(CRepairDlg::ID_FILE_NUMBER).IsShown()) << "the file number shows only in a batch";
    // The caption Repair takes while a batch runs fits too.
    const wxSize stop = repair.GetTextExtent("Stop");
    EXPECT_LT(stop.x, repair.GetSize().x);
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
                                           "Only the OLE flags of 2 shapes differ.", "Checking file:", "clean.ppt",
                                           "No problems found."));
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

TEST_F(RepairDialogTest, BrowseOffersDecksAndFillsThePathBoxOnlyWhenConfirmed)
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
        EXPECT_EQ(chooser.wildcard,
                  "PowerPoint 97-2003 files (*.ppt, *.pps, *.pot)|*.[pP][pP][tT];*.[pP][pP][sS];*.[pP][oO][tT]");
        EXPECT_TRUE(chooser.style & wxFD_OPEN);
        EXPECT_TRUE(chooser.style & wxFD_FILE_MUST_EXIST);
        EXPECT_TRUE(chooser.style & wxFD_MULTIPLE);
    }
}

// The Open chooser's own button ends it and opens a folder chooser instead;
// cancelling that changes nothing.
TEST_F(RepairDialogTest, BrowseLeadsToAFolderChooserThroughTheChoosersButton)
{
    typePath("typed.ppt");
    answerer.showFileChoosers = true;
    bool clicked = false;
    wxTimer presser;
    presser.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* chooser = answerer.shownChooser;
        if (chooser != nullptr && chooser->IsShown()) {
            presser.Stop();
            clicked = guitest::clickNativeButton(*chooser, "Choose a Folder...");
            if (!clicked) {
                chooser->EndModal(wxID_CANCEL);  // fail rather than hang
            }
        }
    });
    presser.Start(200);

    guitest::click(control(CRepairDlg::ID_BROWSE));
    ASSERT_TRUE(guitest::waitUntil([&] { return answerer.folderChoosers == 1; }, 10000));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(pathBox().GetValue(), "typed.ppt");
}

// A drop on the window or on the path box shows one path as it is, or
// describes several; Repair then takes exactly what was dropped.
TEST_F(RepairDialogTest, DroppedFilesAndFoldersFillThePathBox)
{
    const std::string folder = scratch.file("dropped folder");
    std::filesystem::create_directory(folder);
    struct Case {
        std::vector<std::string> dropped;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{"/decks/first deck.ppt "}, "/decks/first deck.ppt "},
        {{folder}, folder},
        {{"/decks/first deck.ppt", "/decks/second.ppt", "/decks/third.pps"}, "3 files"},
        {{"/decks/first deck.ppt", folder}, "1 file and 1 folder"},
    };
    const std::vector<wxWindow*> targets = {dialog, &pathBox()};
    for (wxWindow* target : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.shown);
            pathBox().ChangeValue("before");
            auto* drop = dynamic_cast<wxFileDropTarget*>(target->GetDropTarget());
            ASSERT_NE(drop, nullptr);
            wxArrayString files;
            for (const std::string& path : c.dropped) {
                files.Add(wxString::FromUTF8(path));
            }
            EXPECT_TRUE(drop->OnDropFiles(0, 0, files));
            EXPECT_EQ(pathBox().GetValue().utf8_string(), c.shown);
            EXPECT_EQ(pathBox().GetInsertionPoint(), pathBox().GetLastPosition());
        }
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

// A long repair runs beside the event loop: the window answers, the progress
// bar moves, Repair and Browse are off; the end is what it always was.
TEST_F(RepairDialogTest, LongRepairKeepsTheWindowAliveAndEndsAsBefore)
{
    DriverProbe probe;
    RepairTools tools = RepairTools::standard();
    tools.fixRequest = steppedDriver(probe, 30, 50ms);
    recreate(std::move(tools));
    const std::string path = scratch.file("long.ppt");
    writeDeck(path, 2, 0, 3);
    const test::Bytes original = test::readFileBytes(path);

    const std::vector<Sample> samples = repairWhileSampling(path, probe);

    expectAliveWhileTheDriverRan(samples);
    EXPECT_THAT(statusLines(), ElementsAre("Checking file:", "long.ppt", "Backing up your file as:",
                                           "long (Backup).ppt", "Successfully fixed 2 flattened embedded objects.",
                                           "Only the OLE flags of 2 shapes differ."));
    ASSERT_EQ(answerer.boxes.size(), 1U);
    EXPECT_EQ(answerer.boxes[0].message, "Successfully fixed 2 flattened embedded objects.");
    EXPECT_TRUE(answerer.boxes[0].style & wxICON_INFORMATION);
    expectIdle();
    EXPECT_EQ(wxWindow::FindFocus(), &control(CRepairDlg::ID_REPAIR)) << "the clicked button lost the focus";
    EXPECT_TRUE(allOleFlagsCleared(path));
    EXPECT_EQ(test::readFileBytes(scratch.file("long (Backup).ppt")), original);
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());

    // The next run starts from an empty bar.
    guitest::click(control(CRepairDlg::ID_REPAIR));
    waitForBoxes(2);
    EXPECT_EQ(answerer.boxes[1].message, "No problems found.");
    EXPECT_EQ(probe.outcome, 1);
}

// Closing the window mid-repair asks nothing and shows nothing more; the deck
// is left as it was, or repaired with its backup when the copies had begun;
// no temporary file stays; and the dialog goes only once the worker is done.
TEST_F(RepairDialogTest, ClosingMidRepairStopsSafelyAndWaitsForTheWorker)
{
    struct Case {
        const char* name;
        bool duringBackup;
        // Keep the event loop running until the worker is done, so anything
        // it still showed would arrive; otherwise delete the dialog at once,
        // as the program does when its modal loop ends.
        bool runLoopUntilDone;
    };
    struct Way {
        const char* name;
        std::function<void()> close;
    };
    const std::vector<Case> cases = {
        {"while the driver reads, loop running on", false, true},
        {"while the driver reads, deleted at once", false, false},
        {"during the backup copy, deleted at once", true, false},
    };
    const std::vector<Way> ways = {
        {"Close", [this] { guitest::click(control(CRepairDlg::ID_CLOSE)); }},
        {"Escape", [this] { guitest::pressKey(pathBox(), WXK_ESCAPE); }},
        {"close box", [this] { dialog->Close(); }},
    };
    int run = 0;
    for (const Case& c : cases) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + ", " + c.name);
            DriverProbe probe;
            RepairTools tools = RepairTools::standard();
            tools.fixRequest = steppedDriver(probe, c.duringBackup ? 2 : 100, 50ms);
            tools.backUp = slowBackup(probe, tools.backUp);
            recreate(std::move(tools));
            const std::string name = "deck" + std::to_string(++run);
            const std::string path = scratch.file(name + ".ppt");
            writeDeck(path, 3, 0, 2);
            const test::Bytes original = test::readFileBytes(path);

            dialog->setPath(path);
            guitest::click(control(CRepairDlg::ID_REPAIR));
            ASSERT_TRUE(guitest::waitUntil(
                [&] { return c.duringBackup ? probe.inBackup.load() : probe.permille >= 20; }, 20000));
            way.close();
            EXPECT_FALSE(dialog->IsShown());
            EXPECT_FALSE(wxIsBusy());
            if (c.runLoopUntilDone) {
                ASSERT_TRUE(guitest::waitUntil([&] { return probe.returned.load(); }));
                guitest::settle(300);
                EXPECT_TRUE(control(CRepairDlg::ID_REPAIR).IsEnabled());
            } else {
                // Otherwise the check after the deletion would prove nothing.
                ASSERT_TRUE(c.duringBackup ? probe.inBackup.load() : !probe.returned.load())
                    << "the worker was done before the dialog was deleted";
            }
            EXPECT_THAT(answerer.boxes, IsEmpty());

            delete dialog;
            dialog = nullptr;
            EXPECT_TRUE(probe.returned && !probe.inBackup) << "the dialog went while the worker still ran";
            EXPECT_THAT(scratch.temporaryFiles(), IsEmpty()) << "the dialog went before the command cleaned up";
            const std::string backup = scratch.file(name + " (Backup).ppt");
            if (c.duringBackup) {
                ASSERT_TRUE(std::filesystem::exists(backup));
                EXPECT_EQ(test::readFileBytes(backup), original);
                const bool untouched = test::readFileBytes(path) == original;
                EXPECT_TRUE(untouched || allOleFlagsCleared(path)) << "the deck is neither original nor repaired";
            } else {
                EXPECT_TRUE(probe.stopSeen);
                EXPECT_EQ(probe.outcome, 2);
                EXPECT_EQ(test::readFileBytes(path), original);
                EXPECT_FALSE(std::filesystem::exists(backup));
            }
        }
    }
}

// End to end with the real driver, slowed down between its progress reports.
TEST_F(RepairDialogTest, RealDriverMovesTheProgressBarAndRepairsALargeDeck)
{
    DriverProbe probe;
    const std::string path = useRealDriverOnALargeDeck(probe);
    const int flattened = largeDeckFlattened;
    const test::Bytes original = test::readFileBytes(path);

    const std::vector<Sample> samples = repairWhileSampling(path, probe);

    expectAliveWhileTheDriverRan(samples);
    const std::string fixed = "Successfully fixed " + std::to_string(flattened) + " flattened embedded objects.";
    EXPECT_THAT(statusLines(),
                ElementsAre("Checking file:", "large.ppt", "Backing up your file as:", "large (Backup).ppt", fixed,
                            "Only the OLE flags of " + std::to_string(flattened) + " shapes differ."));
    ASSERT_EQ(answerer.boxes.size(), 1U);
    EXPECT_EQ(answerer.boxes[0].message, fixed);
    expectIdle();
    EXPECT_EQ(test::readFileBytes(scratch.file("large (Backup).ppt")), original);
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

TEST_F(RepairDialogTest, RealDriverStopsWhenTheWindowClosesAndLeavesTheDeckAsItWas)
{
    DriverProbe probe;
    const std::string path = useRealDriverOnALargeDeck(probe);
    const test::Bytes original = test::readFileBytes(path);

    dialog->setPath(path);
    guitest::click(control(CRepairDlg::ID_REPAIR));
    ASSERT_TRUE(guitest::waitUntil([&] { return probe.permille >= 200; }, 30000)) << "the driver reported no progress";
    dialog->Close();
    delete dialog;
    dialog = nullptr;

    EXPECT_TRUE(probe.returned);
    EXPECT_TRUE(probe.stopSeen);
    EXPECT_EQ(probe.outcome, 2);
    EXPECT_THAT(answerer.boxes, IsEmpty());
    EXPECT_EQ(test::readFileBytes(path), original);
    EXPECT_FALSE(std::filesystem::exists(scratch.file("large (Backup).ppt")));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

// What the dialog showed on one tick of a batch.
struct BatchSample {
    std::string fileNumber;
    bool fileNumberShown = false;
    std::string repairLabel;
    bool repairEnabled = false;
    bool browseEnabled = false;
};

class BatchDialogTest : public RepairDialogTest {
protected:
    // Clicks Repair and samples the dialog until the batch has shown its
    // one box and ended.
    std::vector<BatchSample> repairBatchWhileSampling()
    {
        std::vector<BatchSample> samples;
        wxTimer sampler;
        sampler.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            wxWindow& number = control(CRepairDlg::ID_FILE_NUMBER);
            samples.push_back({number.GetLabel().utf8_string(), number.IsShown(),
                               control(CRepairDlg::ID_REPAIR).GetLabel().utf8_string(),
                               control(CRepairDlg::ID_REPAIR).IsEnabled(),
                               control(CRepairDlg::ID_BROWSE).IsEnabled()});
        });
        sampler.Start(10);
        guitest::click(control(CRepairDlg::ID_REPAIR));
        waitForBatchEnd();
        sampler.Stop();
        return samples;
    }

    void waitForBatchEnd()
    {
        ASSERT_TRUE(guitest::waitUntil(
            [&] {
                return !answerer.boxes.empty() && control(CRepairDlg::ID_REPAIR).GetLabel() == "&Repair" &&
                       control(CRepairDlg::ID_REPAIR).IsEnabled();
            },
            60000));
        guitest::settle(50);
    }

    // The file numbers shown, in order, without repeats.
    static std::vector<std::string> numbersShown(const std::vector<BatchSample>& samples)
    {
        std::vector<std::string> shown;
        for (const BatchSample& sample : samples) {
            if (sample.fileNumberShown && !sample.fileNumber.empty() &&
                (shown.empty() || shown.back() != sample.fileNumber)) {
                shown.push_back(sample.fileNumber);
            }
        }
        return shown;
    }

    std::string deck(const std::string& name, int flattened, int plain)
    {
        const std::string path = folder + "/" + name;
        writeDeck(path, flattened, 0, plain);
        return path;
    }

    void SetUp() override
    {
        RepairDialogTest::SetUp();
        folder = scratch.file("Decks");
        std::filesystem::create_directory(folder);
    }

    std::string folder;
};

// A folder given as the command line gives it: its decks repaired in sorted
// order, each file's lines one after the other, the file number shown while
// Repair is Stop, and one box at the end.
TEST_F(BatchDialogTest, RepairsAFolderFileAfterFileAndSumsUpInOneBox)
{
    DriverProbe probe;
    RepairTools tools = RepairTools::standard();
    tools.fixRequest = pacedRealDriver(probe);
    recreate(std::move(tools));
    const std::string first = deck("a flat.ppt", 2, 1);
    const std::string clean = deck("b clean.ppt", 0, 2);
    const std::string broken = folder + "/c broken.ppt";
    test::writeFileBytes(broken, test::Bytes{'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'});
    std::filesystem::create_directory(folder + "/sub");
    const std::string last = deck("sub/d flat.ppt", 1, 1);
    // Not decks: a translation template and an earlier backup.
    const std::string translation = folder + "/messages.pot";
    test::writeFileBytes(translation, test::Bytes{'m', 's', 'g', 'i', 'd'});
    const std::string oldBackup = deck("old (Backup).ppt", 1, 0);
    std::map<std::string, test::Bytes> before;
    for (const std::string& path : {first, clean, broken, last, translation, oldBackup}) {
        before[path] = test::readFileBytes(path);
    }

    dialog->setPaths({folder});
    EXPECT_EQ(pathBox().GetValue().utf8_string(), folder);
    const std::vector<BatchSample> samples = repairBatchWhileSampling();

    EXPECT_THAT(numbersShown(samples), ::testing::IsSubsetOf({"File 1 of 4", "File 2 of 4", "File 3 of 4",
                                                               "File 4 of 4"}));
    const std::vector<std::string> numbers = numbersShown(samples);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "the file number went back";
    EXPECT_THAT(numbers, ::testing::Contains("File 1 of 4"));
    EXPECT_THAT(numbers, ::testing::Contains("File 4 of 4"));
    for (const BatchSample& sample : samples) {
        if (sample.fileNumberShown) {
            EXPECT_EQ(sample.repairLabel, "&Stop");
            EXPECT_TRUE(sample.repairEnabled) << "Stop must be pressable while the batch runs";
            EXPECT_FALSE(sample.browseEnabled);
        }
    }

    const std::vector<std::string> lines = statusLines();
    ASSERT_EQ(lines.size(), 18U) << ::testing::PrintToString(lines);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 11),
                ElementsAre("Checking file:", "a flat.ppt", "Backing up your file as:", "a flat (Backup).ppt",
                            "Successfully fixed 2 flattened embedded objects.", "Only the OLE flags of 2 shapes differ.",
                            "Checking file:", "b clean.ppt", "No problems found.", "Checking file:", "c broken.ppt"));
    EXPECT_FALSE(lines[11].empty());
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 12, lines.end()),
                ElementsAre("Checking file:", "d flat.ppt", "Backing up your file as:", "d flat (Backup).ppt",
                            "Successfully fixed 1 flattened embedded objects.", "Only the OLE flags of 1 shapes differ."));

    ASSERT_EQ(answerer.boxes.size(), 1U);
    EXPECT_EQ(answerer.boxes[0].message,
              "Repaired 2 files (3 flattened embedded objects fixed).\n1 file had nothing to repair.\n"
              "1 file could not be repaired: c broken.ppt.\n"
              "1 file was skipped: named like a presentation but not one.");
    EXPECT_TRUE(answerer.boxes[0].style & wxICON_ERROR);
    EXPECT_EQ(answerer.boxes[0].title, "Trimora Repair");
    expectIdle();
    EXPECT_FALSE(control(CRepairDlg::ID_FILE_NUMBER).IsShown());

    EXPECT_TRUE(allOleFlagsCleared(first));
    EXPECT_TRUE(allOleFlagsCleared(last));
    EXPECT_EQ(test::readFileBytes(folder + "/a flat (Backup).ppt"), before[first]);
    EXPECT_EQ(test::readFileBytes(folder + "/sub/d flat (Backup).ppt"), before[last]);
    for (const std::string& path : {clean, broken, translation, oldBackup}) {
        EXPECT_EQ(test::readFileBytes(path), before[path]) << path << " was touched";
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/b clean (Backup).ppt"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/c broken (Backup).ppt"));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

// Several files dropped: taken in the order dropped, each once, with a
// missing one reported in its turn; everything fine gives an information box.
TEST_F(BatchDialogTest, RepairsSeveralDroppedFilesInTheOrderDropped)
{
    const std::string second = deck("z second.ppt", 1, 1);
    const std::string first = deck("m first.ppt", 0, 1);
    const std::string missing = folder + "/gone.ppt";
    wxArrayString dropped;
    for (const std::string& path : {second, first, second, missing}) {
        dropped.Add(wxString::FromUTF8(path));
    }
    ASSERT_TRUE(dynamic_cast<wxFileDropTarget*>(dialog->GetDropTarget())->OnDropFiles(0, 0, dropped));
    EXPECT_EQ(pathBox().GetValue(), "4 files");

    guitest::pressKey(pathBox(), WXK_RETURN);
    waitForBatchEnd();

    EXPECT_THAT(statusLines(),
                ElementsAre("Checking file:", "z second.ppt", "Backing up your file as:", "z second (Backup).ppt",
                            "Successfully fixed 1 flattened embedded objects.", "Only the OLE flags of 1 shapes differ.",
                            "Checking file:", "m first.ppt",
                            "No problems found.", "Checking file:", "gone.ppt",
                            "The selected file does not exist or cannot be accessed."));
    ASSERT_EQ(answerer.boxes.size(), 1U);
    EXPECT_EQ(answerer.boxes[0].message,
              "Repaired 1 file (1 flattened embedded object fixed).\n1 file had nothing to repair.\n"
              "1 file could not be repaired: gone.ppt.");
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());

    // Typing in the path box forgets the dropped files: Repair takes the text.
    typePath("4 files");
    guitest::click(control(CRepairDlg::ID_REPAIR));
    ASSERT_TRUE(guitest::waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_EQ(answerer.boxes[1].message, "The selected file does not exist or cannot be accessed.");
}

// Stop ends the batch during a file: that file stays as it was, the files
// after it are not touched, nothing temporary is left, and the one box says
// what was done.
TEST_F(BatchDialogTest, StopEndsTheBatchAtASafePoint)
{
    DriverProbe probe;
    RepairTools tools = RepairTools::standard();
    tools.fixRequest = steppedDriver(probe, 40, 25ms);
    recreate(std::move(tools));
    const std::vector<std::string> decks = {deck("1.ppt", 3, 1), deck("2.ppt", 3, 1), deck("3.ppt", 3, 1)};
    std::vector<test::Bytes> before;
    for (const std::string& path : decks) {
        before.push_back(test::readFileBytes(path));
    }

    dialog->setPaths({folder});
    guitest::click(control(CRepairDlg::ID_REPAIR));
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            return control(CRepairDlg::ID_FILE_NUMBER).GetLabel() == "File 2 of 3" && probe.inDriver &&
                   probe.permille >= 20 && probe.permille < 400;
        },
        30000));
    guitest::click(control(CRepairDlg::ID_REPAIR));
    EXPECT_FALSE(control(CRepairDlg::ID_REPAIR).IsEnabled()) << "Stop can be pressed only once";
    waitForBatchEnd();

    EXPECT_TRUE(probe.stopSeen);
    ASSERT_EQ(answerer.boxes.size(), 1U);
    EXPECT_EQ(answerer.boxes[0].message,
              "Repaired 1 file (3 flattened embedded objects fixed).\nStopped: 2 of 3 files were left as they were.");
    EXPECT_TRUE(answerer.boxes[0].style & wxICON_INFORMATION);
    EXPECT_THAT(statusLines(),
                ElementsAre("Checking file:", "1.ppt", "Backing up your file as:", "1 (Backup).ppt",
                            "Successfully fixed 3 flattened embedded objects.", "Only the OLE flags of 3 shapes differ.",
                            "Checking file:", "2.ppt", "Stopped."));
    EXPECT_TRUE(allOleFlagsCleared(decks[0]));
    EXPECT_EQ(test::readFileBytes(decks[1]), before[1]);
    EXPECT_EQ(test::readFileBytes(decks[2]), before[2]);
    EXPECT_FALSE(std::filesystem::exists(folder + "/2 (Backup).ppt"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/3 (Backup).ppt"));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
    expectIdle();
}

// Every line the Status box holds can be copied at once.
TEST_F(BatchDialogTest, CopyReportPutsTheWholeStatusBoxOnTheClipboard)
{
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back("line " + std::to_string(i));
    }
    dialog->appendStatusLines(many);
    dialog->appendStatus("last");
    ASSERT_EQ(statusLines().size(), 3001U);

    dialog->copyReport();
    wxTextDataObject copied;
    ASSERT_TRUE(wxTheClipboard->Open());
    EXPECT_TRUE(wxTheClipboard->GetData(copied));
    wxTheClipboard->Close();
    const std::vector<std::string> lines = guitest::linesOf(copied.GetText());
    ASSERT_EQ(lines.size(), 3001U);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines[2999], "line 2999");
    EXPECT_EQ(lines.back(), "last");
}

}  // namespace
}  // namespace trimora
