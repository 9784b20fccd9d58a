#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/FileJobs.h"
#include "cli/OrderedOutput.h"
#include "files/PathText.h"
#include "support/TestFiles.h"

namespace trimora::cli {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

const Bytes ORIGINAL = {'d', 'e', 'c', 'k'};
// The driver recognises an earlier repair by comparing a whole file with these bytes, so they must
// differ from ORIGINAL.
const Bytes REPAIRED = {'r', 'e', 'p', 'a', 'i', 'r', 'e', 'd'};

// Records what is written to it, and also into a journal it shares with the
// other stream, so a test sees how standard output and error interleave.
class Recorder : public std::streambuf {
public:
    // Keeps a reference to the journal, which has to outlive the recorder.
    Recorder(std::string& journal, char tag) : journal(journal), tag(tag) {}
    std::string text;

protected:
    // The buffer never sets up a put area, so single characters arrive here one at a time, while
    // strings go through xsputn.
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            put(std::string(1, static_cast<char>(c)));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        put(std::string(s, static_cast<size_t>(n)));
        return n;
    }

private:
    // Tags every chunk, not every line, so two journals are equal only if the writes were also
    // split in the same way. Writing "ab" and then "c" to standard output gives "OabOc".
    void put(const std::string& chunk) {
        text += chunk;
        journal += std::string(1, tag) + chunk;
    }
    std::string& journal;
    char tag;
};

// How the stand-in driver treats one file, by file name.
struct Behaviour {
    // 0 is a repair, 1 nothing to fix and 2 a failure, as the driver below turns them into
    // reports.
    int outcome = 1;  // for a file not yet repaired; a repaired one has nothing to repair
    int fixed = 0;
    std::vector<RepairedShape> shapes;
    std::chrono::milliseconds delay{0};
    bool untilStopped = false;  // works until the stop flag is set
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::chrono::milliseconds quietAfterProgress{0};  // works on without reporting
};

Behaviour repairs(int fixed, std::chrono::milliseconds delay = 0ms, std::vector<RepairedShape> shapes = {}) {
    Behaviour behaviour;
    behaviour.outcome = 0;
    behaviour.fixed = fixed;
    behaviour.delay = delay;
    behaviour.shapes = std::move(shapes);
    return behaviour;
}

// Meant for outcomes 1 and 2; a repair also needs its count, which repairs() sets.
Behaviour endsIn(int outcome, std::chrono::milliseconds delay = 0ms) {
    Behaviour behaviour;
    behaviour.outcome = outcome;
    behaviour.delay = delay;
    return behaviour;
}

// Stands in for the repair driver: finds what to do by the file's name,
// writes the output as the real driver does, and watches how many jobs work
// on one file (device and inode) at the same time.
class FakeDriver {
public:
    std::map<std::string, Behaviour> behaviours;
    std::atomic<int> entered{0};

    // Counts itself in, reads the file, waits, reports progress and then picks the report. Being
    // told to wait for the stop flag comes first, then contents that are already repaired, then
    // the configured outcome. Several jobs may be in here at once, so the behaviours must be
    // complete before run starts.
    FixReport operator()(const FixRequest& request) {
        // Throws for a name without a behaviour, so each name by which a file reaches the driver
        // needs its own entry, links included.
        const Behaviour& behaviour = behaviours.at(fileNamePart(request.input));
        struct stat info {};
        EXPECT_EQ(::stat(request.input.c_str(), &info), 0);
        // Device and inode stay the same for hard links, symbolic links and paths with extra "./"
        // parts, where the path text would differ.
        const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
        enter(identity);
        // Read before the delay on purpose: two overlapping calls on one file would both still see
        // the original bytes and both claim a repair.
        const bool alreadyRepaired = test::readFileBytes(request.input) == REPAIRED;
        std::this_thread::sleep_for(behaviour.delay);
        for (const auto& [done, total] : behaviour.progress) {
            request.onProgress(done, total);
        }
        std::this_thread::sleep_for(behaviour.quietAfterProgress);
        FixReport report;
        if (behaviour.untilStopped) {
            stoppedSeen = waitForStop(request.stop);
            report = {2, 0, "Stopped."};
        } else if (alreadyRepaired || behaviour.outcome == 1) {
            report = {1, 0, "No problems found."};
        } else if (behaviour.outcome == 2) {
            report = {2, 0, "Not a deck."};
        } else {
            report = {0, behaviour.fixed,
                      "Successfully fixed " + std::to_string(behaviour.fixed) + " flattened embedded objects.",
                      behaviour.shapes};
        }
        // makeOutput is called only when there is something to write, so a clean, failed or
        // stopped file, or a request that forbids writing, asks for no output path.
        if (report.outcome == 0 && request.write != FixRequest::Write::Never) {
            test::writeFileBytes(request.makeOutput(), REPAIRED);
        }
        // Comes after the output is written, so the write counts as part of the work on this file.
        leave(identity);
        return report;
    }

    // The highest number of calls that were ever inside the driver for the same file; 1 means they
    // took turns.
    int mostAtOnceOnOneFile() {
        const std::lock_guard lock(mutex);
        return mostOnOne;
    }
    int mostAtOnce() {
        const std::lock_guard lock(mutex);
        return most;
    }
    // Holds the result of the last call that waited: true if its stop flag was set, false if it
    // timed out or got no flag.
    std::atomic<bool> stoppedSeen{false};

private:
    void enter(std::pair<dev_t, ino_t> identity) {
        const std::lock_guard lock(mutex);
        // A file seen for the first time starts at zero in the map, so its first call counts as 1.
        // The peaks are updated under the same lock as the counts, so no overlap is missed.
        mostOnOne = std::max(mostOnOne, ++active[identity]);
        most = std::max(most, ++running);
        // Atomic although the lock is held, because the stop test polls it from another thread
        // without the lock.
        ++entered;
    }
    void leave(std::pair<dev_t, ino_t> identity) {
        const std::lock_guard lock(mutex);
        --active[identity];
        --running;
    }
    // Gives up after ten seconds, so a stop flag that never gets set fails the test instead of
    // hanging it. A null flag returns false at once.
    static bool waitForStop(const std::atomic<bool>* stop) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (stop != nullptr && !*stop) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return stop != nullptr;
    }

    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, int> active;
    int mostOnOne = 0;
    int running = 0;
    int most = 0;
};

struct Captured {
    std::string out, err, journal;
    // One entry for each path, in the order given; it is empty for a file that was never started.
    std::vector<std::optional<FileOutcome>> outcomes;
};

class FileJobsTest : public ::testing::Test {
protected:
    // Registers the behaviour under the bare name and writes the original bytes, replacing what
    // the file held before. Without a behaviour the file counts as clean.
    std::string add(const std::string& name, Behaviour behaviour = {}) {
        driver.behaviours[name] = std::move(behaviour);
        const std::string path = scratch.file(name);
        test::writeFileBytes(path, ORIGINAL);
        return path;
    }

    // Runs the jobs to their end and returns what they printed and decided. The objects are built
    // from the inside out, because each holds on to the one before: recorders, streams, ordered
    // output, jobs. Options, driver and stop flag belong to the fixture, so they carry over when a
    // test calls this twice.
    Captured run(const std::vector<std::string>& paths, int jobs, TerminalStatus status = {}) {
        std::vector<Input> inputs;
        for (const std::string& path : paths) {
            inputs.push_back({path, {}});
        }
        Captured result;
        Recorder outBuffer(result.journal, 'O');
        Recorder errBuffer(result.journal, 'E');
        std::ostream out(&outBuffer);
        std::ostream err(&errBuffer);
        OrderedOutput output(out, err, paths, status);
        FileJobs fileJobs(options, "tool", output, stop, [this] {
            RepairTools tools = RepairTools::withFixer({});
            // Each set of tools forwards to the one driver of the fixture; with a driver for each
            // job, the overlap counts would never rise above 1.
            tools.fixRequest = [this](const FixRequest& request) { return driver(request); };
            return tools;
        });
        result.outcomes = fileJobs.run(inputs, jobs);
        result.out = outBuffer.text;
        result.err = errBuffer.text;
        return result;
    }

    // Later files finish first; one file is named three times in three ways.
    std::vector<std::string> mixedFiles() {
        // The delays fall from 60 ms to none, so with four jobs the last of these finishes first
        // and its output has to wait for its turn.
        std::vector<std::string> paths{add("slow.ppt", repairs(3, 60ms)), add("clean.ppt", endsIn(1, 40ms)),
                                       add("broken.ppt", endsIn(2, 20ms)), add("quick.ppt", repairs(1))};
        // The driver looks behaviours up by file name, and the link has a name of its own.
        driver.behaviours["link.ppt"] = driver.behaviours["quick.ppt"];
        EXPECT_EQ(::symlink(scratch.file("quick.ppt").c_str(), scratch.file("link.ppt").c_str()), 0);
        paths.push_back(scratch.path() + "/./quick.ppt");
        paths.push_back(scratch.file("link.ppt"));
        // Never created and given no behaviour, so it must be turned down before the driver is
        // called.
        paths.push_back(scratch.file("missing.ppt"));
        return paths;
    }

    test::ScratchDir scratch;
    FakeDriver driver;
    CliOptions options;
    std::atomic<bool> stop{false};
};

TEST_F(FileJobsTest, SeveralJobsPrintWhatOneJobPrints) {
    std::map<int, Captured> runs;
    for (int jobs : {1, 4}) {
        // A fresh set of files for each run, at the same paths.
        std::filesystem::remove_all(scratch.path());
        // The paths have to be the same in both runs, since the error lines contain them in full.
        std::filesystem::create_directory(scratch.path());
        runs[jobs] = run(mixedFiles(), jobs);
    }
    // The driver keeps its peak over both runs. One job cannot exceed 1, so a higher value comes
    // from the run with four.
    EXPECT_GT(driver.mostAtOnce(), 1) << "the jobs never ran at the same time";
    EXPECT_EQ(runs[4].journal, runs[1].journal);
    EXPECT_EQ(runs[4].out, runs[1].out);
    EXPECT_EQ(runs[4].err, runs[1].err);
    // The same file through three names: repaired once, then clean twice.
    const std::string out = runs[1].out;
    // Two repaired files print 5 lines each and four others 3 each: 2 * 5 + 4 * 3 = 22. The
    // missing file adds none, as it writes only to standard error.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 22) << out;
    EXPECT_NE(out.find("quick.ppt\nBacking up your file as:\nquick (Backup).ppt\nSuccessfully fixed 1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quick.ppt\nNo problems found.\nChecking file:\nlink.ppt\nNo problems found.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(runs[1].err, "tool: " + scratch.file("broken.ppt") + ": Not a deck.\n" + "tool: " +
                               scratch.file("missing.ppt") + ": The selected file does not exist or cannot be accessed.\n");
    // Each error line comes right after the standard output lines of its file.
    EXPECT_NE(runs[1].journal.find("Obroken.ppt\nONot a deck.\nEtool: "), std::string::npos) << runs[1].journal;
}

TEST_F(FileJobsTest, NamesOfOneFileAreNeverRepairedAtOnce) {
    const std::string deck = add("deck.ppt", repairs(2, 30ms));
    ASSERT_EQ(::link(deck.c_str(), scratch.file("hard.ppt").c_str()), 0);
    ASSERT_EQ(::symlink(deck.c_str(), scratch.file("soft.ppt").c_str()), 0);
    driver.behaviours["hard.ppt"] = driver.behaviours["soft.ppt"] = driver.behaviours["deck.ppt"];
    // Five jobs for five names of one file, so each name could start at once if nothing held it
    // back.
    const Captured result =
        run({deck, scratch.file("hard.ppt"), scratch.path() + "/./deck.ppt", scratch.file("soft.ppt"),
             scratch.path() + "//deck.ppt"},
            5);
    EXPECT_EQ(driver.mostAtOnceOnOneFile(), 1);
    std::vector<RepairResult::Kind> kinds;
    for (const auto& outcome : result.outcomes) {
        ASSERT_TRUE(outcome && outcome->result);
        kinds.push_back(outcome->result->kind);
    }
    using Kind = RepairResult::Kind;
    // The first name in the list gets the repair and the rest find it done. For hard.ppt this also
    // shows that the repaired bytes reached the shared inode and did not just replace the name
    // deck.ppt.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Repaired, Kind::NothingToFix, Kind::NothingToFix, Kind::NothingToFix,
                                        Kind::NothingToFix}));
}

TEST_F(FileJobsTest, DifferentFilesAreRepairedAtOnce) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(add("deck" + std::to_string(i) + ".ppt", repairs(1, 100ms)));
    }
    run(paths, 4);
    // Asks for 2 and not 4, because a busy machine may start some jobs late, even with 100 ms of
    // work in each file.
    EXPECT_GE(driver.mostAtOnce(), 2);
}

TEST_F(FileJobsTest, StopEndsTheFilesUnderWayAndStartsNoOther) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        Behaviour waits;
        waits.untilStopped = true;
        paths.push_back(add("deck" + std::to_string(i) + ".ppt", waits));
    }
    std::jthread stopper([this] {
        // Waits until both jobs are inside the driver, so the flag is set while deck0 and deck1
        // are under way and before either job can take another file.
        while (driver.entered < 2) {
            std::this_thread::sleep_for(1ms);
        }
        stop = true;
    });
    const Captured result = run(paths, 2);
    EXPECT_TRUE(driver.stoppedSeen);
    ASSERT_TRUE(result.outcomes[0] && result.outcomes[1]);
    EXPECT_EQ(result.outcomes[0]->result->outcome(), 2);
    EXPECT_EQ(result.outcomes[1]->result->outcome(), 2);
    EXPECT_FALSE(result.outcomes[2]);
    EXPECT_FALSE(result.outcomes[3]);
    // Would be higher if a job had picked up a third file after the stop.
    EXPECT_EQ(driver.entered, 2);
    for (const std::string& path : paths) {
        EXPECT_EQ(test::readFileBytes(path), ORIGINAL) << path;
    }
    EXPECT_EQ(scratch.temporaryFiles(), std::vector<std::string>{});
    EXPECT_EQ(result.out, "Checking file:\ndeck0.ppt\nStopped.\nChecking file:\ndeck1.ppt\nStopped.\n");
}

TEST_F(FileJobsTest, VerboseListsTheShapesInReportOrderOnlyForChangedFiles) {
    options.verbose = true;
    // Given out of order. The expected list puts top-level shapes before embedded ones and slide 2
    // before slide 10, which sorting as text would reverse; the master follows the numbered
    // slides. An empty slide name prints as outside the slides.
    const std::vector<RepairedShape> shapes = {
        {{1, 2}, "master", 3074}, {{}, "master", 1026}, {{}, "2", 1025}, {{1}, "", 7}, {{}, "10", 5}};
    const std::string deck = add("deck.ppt", repairs(5, 0ms, shapes));
    const Captured repaired = run({deck}, 1);
    EXPECT_EQ(repaired.out,
              "Checking file:\ndeck.ppt\nBacking up your file as:\ndeck (Backup).ppt\n"
              "Successfully fixed 5 flattened embedded objects.\n"
              "  shape 1025 on slide 2\n"
              "  shape 5 on slide 10\n"
              "  shape 1026 on master\n"
              "  shape 7 outside the slides in embedded presentation 1\n"
              "  shape 3074 on master in embedded presentation 1 > 2\n");

    // A repair that ends in failure lists nothing, even if the driver named shapes.
    const std::string other = add("other.ppt", repairs(5, 0ms, shapes));
    // Takes all ten names, "other (Backup).ppt" and then "(Backup 1)" to "(Backup 9)", so the
    // repair finds no free backup name even though the driver succeeded.
    for (int i = 0; i < 10; ++i) {
        test::writeFileBytes(scratch.file(i == 0 ? "other (Backup).ppt" : "other (Backup " + std::to_string(i) + ").ppt"),
                             ORIGINAL);
    }
    const Captured failed = run({other}, 1);
    ASSERT_TRUE(failed.outcomes[0] && failed.outcomes[0]->result);
    EXPECT_EQ(failed.outcomes[0]->result->kind, RepairResult::Kind::NoBackupName);
    EXPECT_EQ(failed.out.find("shape"), std::string::npos) << failed.out;
}

TEST_F(FileJobsTest, JsonCarriesTheShapesAlways) {
    options.json = true;
    // Shapes are expected without verbose, and in a run that only checks.
    options.check = true;
    const std::string deck = add("deck.ppt", repairs(2, 0ms, {{{1, 2}, "master", 3074}, {{}, "", 9}}));
    const std::string clean = add("clean.ppt", endsIn(1));
    const Captured result = run({deck, clean, scratch.file("missing.ppt")}, 2);
    std::istringstream lines(result.out);
    std::string line;
    std::vector<std::string> shapes;
    while (std::getline(lines, line)) {
        // Keeps the end of the line from the shapes on, which works because that key comes last. A
        // line without the key would make substr throw, so the test cannot pass by accident.
        shapes.push_back(line.substr(line.find("\"shapes\":")));
    }
    // One line for each file in input order, also with two jobs. The clean and the missing file
    // carry an empty list, and an empty slide name becomes null.
    EXPECT_EQ(shapes, (std::vector<std::string>{
                          R"("shapes":[{"embedding":[],"id":9,"slide":null},{"embedding":[1,2],"id":3074,"slide":"master"}]})",
                          R"("shapes":[]})", R"("shapes":[]})"}));
}

TEST_F(FileJobsTest, TheDriversProgressReachesTheTerminalLine) {
    Behaviour reports = endsIn(1);
    // The driver counts to 2048 while the file has 4 bytes. The line takes only the share from the
    // driver, 1024 / 2048 = 50%, and the size from the file.
    reports.progress = {{0, 2048}, {1024, 2048}, {2048, 2048}};
    const std::string deck = add("deck.ppt", reports);
    TerminalStatus status;
    status.progress = true;
    // With no delay each report is drawn at once, which makes the exact text predictable.
    status.progressDelay = 0s;
    const Captured result = run({deck}, 1, status);
    // Each drawing returns to the line start and erases what is left of the old text; the last
    // part leaves the line blank.
    const std::string shown = "\r" + deck + ": 0% of 4 bytes\033[K\r" + deck + ": 50% of 4 bytes\033[K\r" + deck +
                              ": 100% of 4 bytes\033[K\r\033[K";
    EXPECT_EQ(result.err, shown);
    EXPECT_EQ(result.out, "Checking file:\ndeck.ppt\nNo problems found.\n");
}

TEST_F(FileJobsTest, AFileThatGoesQuietAfterItsFirstReportStillShowsItsProgress) {
    Behaviour quiet = endsIn(1);
    // The only report, 1 of 4 or 25%, comes before the 100 ms delay is over. No later one follows
    // during the 400 ms of quiet, so the line has to appear without a new report to trigger it.
    quiet.progress = {{1, 4}};
    quiet.quietAfterProgress = 400ms;
    const std::string deck = add("deck.ppt", quiet);
    TerminalStatus status;
    status.progress = true;
    status.progressDelay = 100ms;
    const Captured result = run({deck}, 1, status);
    // Shown once the delay has passed, and cleared at the end; a busy machine
    // may have it cleared and drawn again in between, which looks the same.
    const std::string shown = "\r" + deck + ": 25% of 4 bytes\033[K\r\033[K";
    // Needed because an empty text would pass the size check and skip the loop below.
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.size() % shown.size(), 0u) << result.err;
    for (size_t at = 0; at < result.err.size(); at += shown.size()) {
        EXPECT_EQ(result.err.substr(at, shown.size()), shown) << result.err;
    }
}

}  // namespace
}  // namespace trimora::cli
