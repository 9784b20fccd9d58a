// The worker thread and the hand-over of what the command shows, without a
// display: the test thread plays the UI thread and runs the posted tasks.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/BackgroundRepair.h"
#include "io/FileDescriptor.h"
#include "files/PathText.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Everything a view was asked to do, in order.
class RecordingView : public DialogView {
public:
    void appendStatus(const std::string& line) override { events.push_back("status: " + line); }
    void appendStatusLines(const std::vector<std::string>& lines) override
    {
        lineBatches.push_back(lines.size());
        DialogView::appendStatusLines(lines);
    }
    void showFileNumber(size_t number, size_t total) override { fileNumbers.emplace_back(number, total); }
    void showErrorBox(const std::string& message) override { box("error: " + message); }
    void showInformationBox(const std::string& message) override { box("information: " + message); }
    void focusPathBox() override { events.push_back("focus"); }
    void setBusy(bool busy) override { events.push_back(busy ? "busy" : "not busy"); }
    void showProgress(uint64_t done, uint64_t total) override
    {
        progress.emplace_back(done, total);
    }

    std::vector<std::string> events;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<size_t> lineBatches;  // how many lines each appendStatusLines call brought
    std::vector<std::pair<size_t, size_t>> fileNumbers;
    // Runs while a message box is open, as a user reading it.
    std::function<void()> whileBoxOpen;

private:
    void box(const std::string& text)
    {
        events.push_back(text);
        if (whileBoxOpen) {
            whileBoxOpen();
        }
    }
};

// The UI thread's event queue; the test thread runs what was posted.
class UiQueue {
public:
    UiThreadView::Post poster()
    {
        return [this](std::function<void()> task) {
            {
                const std::lock_guard lock(mutex);
                tasks.push_back(std::move(task));
            }
            arrived.notify_all();
        };
    }

    size_t size()
    {
        const std::lock_guard lock(mutex);
        return tasks.size();
    }

    // Runs posted tasks until the condition holds (checked between tasks,
    // and now and then while none arrive).
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                if (!arrived.wait_for(lock, 10ms, [&] { return !tasks.empty(); })) {
                    continue;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
        return true;
    }

    bool waitForSize(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return tasks.size() >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::function<void()>> tasks;
};

// Copiers that report success and touch nothing, so a run can be repeated.
RepairTools toolsWith(RepairTools::RequestFixer fixer)
{
    RepairTools tools = RepairTools::withFixer(nullptr);
    tools.fixRequest = std::move(fixer);
    tools.backUp = [](const LockedDeck&, const std::string&, const StepHook&) { return CopyResult{}; };
    tools.replace = [](const std::string&, const std::string&, const LockedDeck&, const StepHook&) {
        return CopyResult{};
    };
    return tools;
}

RepairTools::RequestFixer reporting(FixReport report)
{
    return [report](const FixRequest& request) {
        if (report.outcome != 2) {
            request.makeOutput();
        }
        return report;
    };
}

class BackgroundRepairTest : public ::testing::Test {
protected:
    // Starts a run and plays the UI thread until it has finished.
    void runToEnd(BackgroundRepair& repair, const std::string& path)
    {
        bool finished = false;
        ASSERT_TRUE(repair.start(path, [&] { finished = true; }));
        ASSERT_TRUE(ui.runUntil([&] { return finished; })) << "the run did not finish";
        EXPECT_FALSE(repair.isRunning());
    }

    std::string existingDeck()
    {
        const std::string path = scratch.file("deck.ppt");
        test::writeFileBytes(path, test::Bytes{'p', 'p', 't'});
        return path;
    }

    test::ScratchDir scratch;
    UiQueue ui;
    RecordingView view;
};

// Whatever the outcome, the UI sees exactly what the command shows when it
// runs on the UI thread itself, in the same order.
TEST_F(BackgroundRepairTest, ShowsWhatTheCommandShowsInTheSameOrder)
{
    struct Case {
        const char* name;
        std::string path;
        FixReport report;
    };
    const std::string deck = existingDeck();
    const std::vector<Case> cases = {
        {"empty path", "", {}},
        {"missing file", scratch.file("missing.ppt"), {}},
        {"driver error", deck, {2, 0, "The selected file is not a PowerPoint 97-2003 PPT file."}},
        {"nothing to fix", deck, {1, 0, "No problems found."}},
        {"repaired", deck, {0, 3, "Successfully fixed 3 flattened embedded objects."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView direct;
        RepairCommand(direct, toolsWith(reporting(c.report))).run(c.path);

        view.events.clear();
        BackgroundRepair repair(view, toolsWith(reporting(c.report)), ui.poster());
        runToEnd(repair, c.path);
        EXPECT_EQ(view.events, direct.events);
        EXPECT_FALSE(direct.events.empty());
    }
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

// The command ends only once the user has closed a message box, but the box
// waits with the file released: no temporary file, no lock, no busy cursor,
// so the user may open the file while reading the message.
TEST_F(BackgroundRepairTest, CommandWaitsWhileAMessageBoxIsOpenWithTheFileReleased)
{
    const std::string deck = existingDeck();
    bool boxShown = false;
    view.whileBoxOpen = [&] {
        boxShown = true;
        // A worker that did not wait would post its end meanwhile.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(ui.size(), 0U) << "the command went on while the box was open";
        EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
        const int fd = ::open(deck.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(lockWholeFile(fd, F_WRLCK)) << "the deck is still locked";
        ::close(fd);
    };
    BackgroundRepair repair(view, toolsWith(reporting({0, 1, "Successfully fixed 1 flattened embedded objects."})),
                            ui.poster());
    runToEnd(repair, deck);

    EXPECT_TRUE(boxShown);
    EXPECT_THAT(view.events, ElementsAre("status: Checking file:", "status: deck.ppt", "busy",
                                         "status: Backing up your file as:", "status: deck (Backup).ppt",
                                         "status: Successfully fixed 1 flattened embedded objects.", "not busy",
                                         "information: Successfully fixed 1 flattened embedded objects."));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

// Stopping sets the command's stop flag for the driver; what the run shows
// afterwards, queued or not, never reaches the UI, and it still finishes.
TEST_F(BackgroundRepairTest, StopReachesTheDriverAndNothingIsShownAfterwards)
{
    std::atomic<bool> driverStarted{false};
    std::atomic<bool> stopSeen{false};
    auto untilStopped = [&](const FixRequest& request) {
        request.makeOutput();
        driverStarted = true;
        for (int i = 0; i < 1000 && !(request.stop && *request.stop); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        stopSeen = request.stop && *request.stop;
        return FixReport{2, 0, "Stopped."};
    };
    BackgroundRepair repair(view, toolsWith(untilStopped), ui.poster());
    bool finished = false;
    ASSERT_TRUE(repair.start(existingDeck(), [&] { finished = true; }));
    // Status lines and the busy cursor arrive; then the UI stops the run.
    ASSERT_TRUE(ui.runUntil([&] { return driverStarted && view.events.size() == 3; }));
    EXPECT_FALSE(repair.start(existingDeck(), nullptr)) << "a second run started meanwhile";
    repair.stop();
    ASSERT_TRUE(ui.runUntil([&] { return finished; }));

    EXPECT_TRUE(stopSeen);
    EXPECT_THAT(view.events, ElementsAre("status: Checking file:", "status: deck.ppt", "busy"));
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

// A message box the UI has not shown yet when the run is stopped is never
// shown, and the command does not wait for it.
TEST_F(BackgroundRepairTest, StopDropsAQueuedMessageBoxAndReleasesTheCommand)
{
    BackgroundRepair repair(view, toolsWith(reporting({1, 0, "No problems found."})), ui.poster());
    bool finished = false;
    ASSERT_TRUE(repair.start(existingDeck(), [&] { finished = true; }));
    // Status and file name, busy, the message's status line, not busy and the box itself.
    ASSERT_TRUE(ui.waitForSize(5));
    repair.stop();
    ASSERT_TRUE(ui.runUntil([&] { return finished; }));

    EXPECT_THAT(view.events, IsEmpty());
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

// However often the driver reports, at most one progress task waits in the
// queue, and the UI sees the latest figures.
TEST_F(BackgroundRepairTest, ProgressIsCoalescedToTheLatestFigures)
{
    std::atomic<bool> reported{false};
    std::atomic<bool> release{false};
    auto manyReports = [&](const FixRequest& request) {
        for (uint64_t done = 1; done <= 5000; ++done) {
            request.onProgress(done, 5000);
        }
        reported = true;
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        request.onProgress(5000, 5000);
        return FixReport{1, 0, "No problems found."};
    };
    BackgroundRepair repair(view, toolsWith(manyReports), ui.poster());
    bool finished = false;
    ASSERT_TRUE(repair.start(existingDeck(), [&] { finished = true; }));
    while (!reported) {
        std::this_thread::sleep_for(1ms);
    }
    // The two status lines together, busy, and one progress task.
    EXPECT_EQ(ui.size(), 3U);
    ASSERT_TRUE(ui.runUntil([&] { return view.progress.size() == 1; }));
    EXPECT_EQ(view.progress.back(), std::make_pair(uint64_t{5000}, uint64_t{5000}));
    release = true;
    ASSERT_TRUE(ui.runUntil([&] { return finished; }));
    EXPECT_LE(view.progress.size(), 2U);
}

// Destroying the owner mid-run stops the run and waits until the command has
// cleaned up, even when the driver takes its time to stop.
TEST_F(BackgroundRepairTest, DestructionStopsAndWaitsForTheCleanUp)
{
    std::atomic<bool> driverStarted{false};
    std::atomic<bool> driverReturned{false};
    auto slowToStop = [&](const FixRequest& request) {
        request.makeOutput();
        driverStarted = true;
        while (!*request.stop) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(300ms);
        driverReturned = true;
        return FixReport{2, 0, "Stopped."};
    };
    {
        BackgroundRepair repair(view, toolsWith(slowToStop), ui.poster());
        ASSERT_TRUE(repair.start(existingDeck(), nullptr));
        while (!driverStarted) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_THAT(scratch.temporaryFiles(), ::testing::SizeIs(1));
    }
    EXPECT_TRUE(driverReturned);
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(scratch.file("deck.ppt")));
}

// Status lines handed over while the UI thread is busy arrive as one update,
// and never overtake what was handed over between them.
TEST_F(BackgroundRepairTest, StatusLinesArriveTogetherWithoutOvertakingOtherCalls)
{
    UiThreadView worker(view, ui.poster());
    for (int i = 0; i < 1000; ++i) {
        worker.appendStatus("line " + std::to_string(i));
    }
    worker.setBusy(true);
    worker.appendStatus("after busy");
    worker.appendStatusLines({"one", "two"});
    EXPECT_EQ(ui.size(), 3U);
    ASSERT_TRUE(ui.runUntil([&] { return ui.size() == 0; }));

    EXPECT_THAT(view.lineBatches, ElementsAre(1000U, 3U));
    ASSERT_EQ(view.events.size(), 1004U);
    EXPECT_EQ(view.events[0], "status: line 0");
    EXPECT_EQ(view.events[999], "status: line 999");
    EXPECT_THAT(std::vector<std::string>(view.events.begin() + 1000, view.events.end()),
                ElementsAre("busy", "status: after busy", "status: one", "status: two"));

    // Once closed, lines queued and later ones are dropped.
    worker.appendStatus("queued");
    worker.close();
    worker.appendStatus("late");
    ASSERT_TRUE(ui.runUntil([&] { return ui.size() == 0; }));
    EXPECT_EQ(view.events.size(), 1004U);
}

// Outcomes by file name: flat* are repaired, clean* have nothing to repair,
// slow* wait until the run is stopped, anything else is not a deck.
RepairTools::RequestFixer byName(std::atomic<bool>& slowStarted)
{
    return [&slowStarted](const FixRequest& request) {
        const std::string name = fileNamePart(request.input);
        if (name.starts_with("flat")) {
            request.makeOutput();
            return FixReport{0, 2, "Successfully fixed 2 flattened embedded objects."};
        }
        if (name.starts_with("clean")) {
            return FixReport{1, 0, "No problems found."};
        }
        if (name.starts_with("slow")) {
            slowStarted = true;
            while (!*request.stop) {
                std::this_thread::sleep_for(5ms);
            }
            return FixReport{2, 0, "Stopped."};
        }
        return FixReport{2, 0, "The selected file is not a PowerPoint 97-2003 PPT file."};
    };
}

class BatchRepairTest : public BackgroundRepairTest {
protected:
    std::string folderWith(const std::vector<std::string>& names)
    {
        const std::string folder = scratch.file("decks");
        std::filesystem::create_directory(folder);
        for (const std::string& name : names) {
            test::writeFileBytes(folder + "/" + name, test::Bytes{'p', 'p', 't'});
        }
        return folder;
    }

    void runBatchToEnd(BackgroundRepair& repair, std::vector<std::string> items)
    {
        bool finished = false;
        ASSERT_TRUE(repair.startBatch(std::move(items), [&] { finished = true; }));
        ASSERT_TRUE(ui.runUntil([&] { return finished; })) << "the batch did not finish";
    }

    std::atomic<bool> slowStarted{false};
};

// Items in the order given, each folder sorted, each file once; every file's
// lines as a single repair shows them, and one box at the end that names
// what failed.
TEST_F(BatchRepairTest, RepairsEachFileOnceInOrderAndSumsUpInOneBox)
{
    const std::string folder = folderWith({"flat1.ppt", "clean.ppt", "broken.ppt"});
    const std::string outside = scratch.file("flat2.ppt");
    test::writeFileBytes(outside, test::Bytes{'p', 'p', 't'});
    BackgroundRepair repair(view, toolsWith(byName(slowStarted)), ui.poster());

    runBatchToEnd(repair, {outside, folder, folder + "/clean.ppt", outside, scratch.file("missing.ppt")});

    const auto checked = [](const std::string& name, const std::string& message) {
        return std::vector<std::string>{"status: Checking file:", "status: " + name, "status: " + message};
    };
    const auto repaired = [](const std::string& name, const std::string& stem) {
        return std::vector<std::string>{"status: Checking file:", "status: " + name,
                                        "status: Backing up your file as:", "status: " + stem + " (Backup).ppt",
                                        "status: Successfully fixed 2 flattened embedded objects."};
    };
    std::vector<std::string> expected = {"busy"};
    const auto add = [&](const std::vector<std::string>& lines) { expected.insert(expected.end(), lines.begin(), lines.end()); };
    add(repaired("flat2.ppt", "flat2"));
    add(checked("broken.ppt", "The selected file is not a PowerPoint 97-2003 PPT file."));
    add(checked("clean.ppt", "No problems found."));
    add(repaired("flat1.ppt", "flat1"));
    add(checked("missing.ppt", "The selected file does not exist or cannot be accessed."));
    add({"not busy",
         "error: Repaired 2 files (4 flattened embedded objects fixed).\n"
         "1 file had nothing to repair.\n"
         "2 files could not be repaired: broken.ppt and missing.ppt."});
    EXPECT_EQ(view.events, expected);
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());

    // The file numbers shown (the latest at each moment) only go forward,
    // count the files once each, and are cleared at the end.
    ASSERT_FALSE(view.fileNumbers.empty());
    EXPECT_EQ(view.fileNumbers.back(), std::make_pair(size_t{0}, size_t{0}));
    size_t previous = 0;
    for (const auto& [number, total] : view.fileNumbers) {
        if (total != 0) {
            EXPECT_EQ(total, 5U);
            EXPECT_GT(number, previous);
            EXPECT_LE(number, 5U);
            previous = number;
        }
    }
}

// A folder that holds one deck is that deck repaired on its own: the same
// lines and the same single box.
TEST_F(BatchRepairTest, OneFileIsRepairedExactlyAsOnItsOwn)
{
    const std::string folder = folderWith({"flat.ppt"});
    RecordingView direct;
    RepairCommand(direct, toolsWith(byName(slowStarted))).run(folder + "/flat.ppt");

    BackgroundRepair repair(view, toolsWith(byName(slowStarted)), ui.poster());
    runBatchToEnd(repair, {folder});

    std::vector<std::string> expected = {"busy", "not busy"};
    expected.insert(expected.end(), direct.events.begin(), direct.events.end());
    EXPECT_EQ(view.events, expected);
    EXPECT_THAT(direct.events, ::testing::Contains("information: Successfully fixed 2 flattened embedded objects."));
}

// Stop ends the batch at the driver's next safe point: the file being
// repaired shows how it ended, the rest are not touched, and the box says so.
TEST_F(BatchRepairTest, StopEndsTheBatchAndTheBoxSaysWhatWasLeft)
{
    const std::string folder = folderWith({"flat.ppt", "slow.ppt", "unreached.ppt"});
    BackgroundRepair repair(view, toolsWith(byName(slowStarted)), ui.poster());
    bool finished = false;
    ASSERT_TRUE(repair.startBatch({folder}, [&] { finished = true; }));
    ASSERT_TRUE(ui.runUntil([&] { return slowStarted.load(); }));
    repair.requestStop();
    ASSERT_TRUE(ui.runUntil([&] { return finished; }));

    EXPECT_THAT(std::vector<std::string>(view.events.end() - 4, view.events.end()),
                ElementsAre("status: slow.ppt", "status: Stopped.", "not busy",
                            "information: Repaired 1 file (2 flattened embedded objects fixed).\n"
                            "Stopped: 2 of 3 files were left as they were."));
    for (const std::string& event : view.events) {
        EXPECT_EQ(event.find("unreached"), std::string::npos) << event;
    }
    EXPECT_THAT(scratch.temporaryFiles(), IsEmpty());
}

}  // namespace
}  // namespace trimora
