// A repair through trimora-repair-cli against its floor, on decks with large
// embedded presentations two levels deep.
//
//   trimora-bench-repair table CLI WORKDIR [--sizes 200,50] [--runs 3]
//       generates each kind of deck in WORKDIR, runs the tool and the floor
//       --runs times each, and prints medians next to their targets
//   trimora-bench-repair generate KIND MIB OUT.ppt   (KIND: every, top, clean)
//   trimora-bench-repair floor DECK FOLDER           times the floor once
//
// The table's process stays small and runs everything else as a child, so
// that a child's peak memory is its own (fork copies the parent's).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "DeckGenerator.h"
#include "MeasuredChild.h"
#include "RepairFloor.h"

namespace trimora::bench {

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr double PEAK_TARGET_MIB = 32;

struct Settings {
    std::string cli;
    std::string work;
    std::vector<uint32_t> sizes{200, 50};
    int runs = 3;
};

// One way of running the tool on a deck, and what it is held to.
struct ToolRun {
    std::string label;
    std::vector<std::string> options;  // before the deck's path
    double ratioTarget;
    bool mustNotWrite;  // no byte written, no file created
    bool writesOutput;  // --output into the deck's folder
};

struct DeckPlan {
    DeckKind kind;
    std::vector<ToolRun> runs;
};

// tool() puts the program before these options and the deck's path after them, so the plain run's
// empty list yields just the two.
std::vector<DeckPlan> plans(const std::string& output) {
    return {
        // --output with --verify: the proof may add one floor to the repair.
        {DeckKind::EveryLevel,
         {{"--output", {"--output", output}, 3.0, false, true},
          {"--verify", {"--output", output, "--verify"}, 4.0, false, true}}},
        {DeckKind::TopOnly, {{"--output", {"--output", output}, 1.5, false, true}}},
        {DeckKind::Clean, {{"--check", {"--check"}, 1.5, true, false}, {"plain run", {}, 1.5, true, false}}},
    };
}

std::string selfPath() {
    char buffer[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot find /proc/self/exe");
    }
    return std::string(buffer, static_cast<size_t>(length));
}

// measureDeck() sends these words to the generate child and parseKind() compares against them, so
// both sides share one spelling.
const char* kindArgument(DeckKind kind) {
    return kind == DeckKind::EveryLevel ? "every" : kind == DeckKind::TopOnly ? "top" : "clean";
}

// Takes a copy, because sorting would reorder the caller's list. Three times 5, 1, 3 give 3; four
// times 1, 2, 4, 9 give (2 + 4) / 2 = 3. The list must hold at least one value, since n = 0 would
// index outside it; table() sees to that by keeping runs at 1 or more.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename T, typename F>
double medianOf(const std::vector<T>& items, F value) {
    std::vector<double> values;
    for (const T& item : items) {
        values.push_back(static_cast<double>(value(item)));
    }
    return median(values);
}

struct FileState {
    // Differs when another file was renamed over the deck, even one with the same size and
    // modification time.
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    // The kernel updates ctime itself and utimes calls cannot set it back, so a rewrite that
    // restores the old modification time still shows.
    timespec changed{};
};

FileState stateOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return {info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool sameState(const FileState& a, const FileState& b) {
    return a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

// Writeback of the freshly generated deck must not land inside a measurement.
void syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Holds the paths and the failure count for one table. run() goes through sizes and deck kinds,
// measureDeck() has a child make the deck and then alternates floor() and tool(), and printRow()
// turns the collected figures into a line. One deck path and one output path are reused
// throughout, so both files are deleted after use.
class Bench {
public:
    // The parameter is moved from first, so the paths are built from this->settings. They also
    // rely on the members' declaration order: decks has to exist before deck and output. mkdir()
    // creates a single level, so WORKDIR must exist already; folders left from an earlier table
    // are used again.
    explicit Bench(Settings settings)
        : settings(std::move(settings)),
          self(selfPath()),
          decks(this->settings.work + "/decks"),
          temporary(this->settings.work + "/tmp"),
          deck(decks + "/deck.ppt"),
          output(decks + "/repaired.ppt") {
        ::mkdir(decks.c_str(), 0700);
        ::mkdir(temporary.c_str(), 0700);
    }

    int run() {
        std::printf("Repair through trimora-repair-cli against its floor, median of %d run%s each.\n", settings.runs,
                    settings.runs == 1 ? "" : "s");
        std::printf("Floor: plain copy of the deck (256 KiB blocks, fsync) + one zlib inflation of every embedded\n"
                    "storage at every depth, one thread, into unnamed-or-temporary files.\n");
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t size : settings.sizes) {
            // The widths match printRow(): "%7.2f s" fills the nine columns of %9s, and "%6.1f
            // MiB" the ten of %10s.
            std::printf("\n%-8s %-12s %-10s %9s %9s %7s %6s %10s %10s %10s %7s  %s\n", "deck", "kind", "run", "repair",
                        "floor", "ratio", "target", "peak RSS", "written", "kept", "files", "verdict");
            for (const DeckPlan& plan : plans(output)) {
                measureDeck(size, plan);
            }
        }
        printNotes(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // failures counts broken runs, such as a nonzero exit or a changed deck. A missed time or
        // memory target shows in the verdict column only and leaves the exit status at 0.
        return failures == 0 ? 0 : 1;
    }

private:
    ChildFigures child(const std::vector<std::string>& argv, const std::vector<std::string>& watched = {}) {
        return runMeasured(argv, watched, temporary);
    }

    void measureDeck(uint32_t size, const DeckPlan& plan) {
        const ChildFigures made = child({self, "generate", kindArgument(plan.kind), std::to_string(size), deck});
        if (made.status != 0) {
            throw std::runtime_error("generating the deck failed:\n" + made.output);
        }
        syncFile(deck);
        std::vector<FloorTimes> floors;
        std::vector<std::vector<ChildFigures>> tools(plan.runs.size());
        std::vector<std::string> problems(plan.runs.size());
        for (int round = 0; round < settings.runs; ++round) {
            // The floor is timed again in each round, next to the tool runs, so a slow spell of
            // the machine weighs on both sides of the ratio.
            floors.push_back(floor());
            for (size_t i = 0; i < plan.runs.size(); ++i) {
                tools[i].push_back(tool(plan.runs[i], round == 0, problems[i]));
            }
        }
        const double floorSeconds = medianOf(floors, [](const FloorTimes& f) { return f.total(); });
        char label[32];
        std::snprintf(label, sizeof label, "%.0f MiB", stateOf(deck).size / MIB);
        for (size_t i = 0; i < plan.runs.size(); ++i) {
            printRow(label, plan.kind, plan.runs[i], tools[i], floorSeconds, problems[i]);
        }
        // Only the times are medians; the storage and byte counts come from the first round.
        const FloorTimes& f = floors.front();
        std::printf("%-8s %-12s floor = copy %.2f s + inflate %.2f s (%d storages, %.0f MiB); %s\n", "", "",
                    medianOf(floors, [](const FloorTimes& t) { return t.copySeconds; }),
                    medianOf(floors, [](const FloorTimes& t) { return t.inflateSeconds; }), f.storages,
                    f.inflatedBytes / MIB, made.output.substr(0, made.output.find('\n')).c_str());
        // Redirected output is buffered in blocks; flushing shows each deck's rows as soon as they
        // are ready during a long table.
        std::fflush(stdout);
        ::unlink(deck.c_str());
    }

    FloorTimes floor() {
        const ChildFigures run = child({self, "floor", deck, decks});
        FloorTimes times;
        // Reads the line the floor command prints, such as "copy 0.412000 inflate 1.250000 bytes
        // 734003200 storages 14". word swallows each name, so the order has to match the printf in
        // main(). A line that breaks off or holds text in place of a number puts the stream in its
        // fail state, which !in catches below.
        std::istringstream in(run.output);
        std::string word;
        in >> word >> times.copySeconds >> word >> times.inflateSeconds >> word >> times.inflatedBytes >> word >>
            times.storages;
        if (run.status != 0 || !in) {
            throw std::runtime_error("floor measurement failed:\n" + run.output);
        }
        return times;
    }

    // Runs the tool once and appends what went wrong to problem, which is kept across rounds. The
    // deck's state is taken right before the run and compared after it, before the output check
    // starts another child.
    ChildFigures tool(const ToolRun& how, bool firstRound, std::string& problem) {
        std::vector<std::string> argv{settings.cli};
        argv.insert(argv.end(), how.options.begin(), how.options.end());
        argv.push_back(deck);
        const FileState before = stateOf(deck);
        ChildFigures figures = child(argv, {decks, temporary});
        auto note = [&problem](const std::string& text) {
            if (problem.find(text) == std::string::npos) {
                problem += (problem.empty() ? "" : ", ") + text;
            }
        };
        if (figures.status != 0) {
            note("exit " + std::to_string(figures.status) + ": " + figures.output.substr(0, 200));
        }
        if (!sameState(before, stateOf(deck))) {
            note("DECK CHANGED");
        }
        if (figures.eventsLost) {
            note("inotify overflow");
        }
        // The check runs in the first round only, and its child's figures are not recorded. The
        // output is removed after each run, failed or not, so that the next run starts without it
        // and has to create it anew.
        if (how.writesOutput) {
            if (firstRound && figures.status == 0) {
                // The output must be a deck with nothing left to repair.
                const ChildFigures check = child({settings.cli, "--check", output});
                if (check.status != 0) {
                    note("output still needs a repair: " + check.output.substr(0, 200));
                }
            }
            ::unlink(output.c_str());
        }
        // problem still holds the text of earlier rounds, so a later good round is counted too;
        // run() only compares the count with zero.
        if (!problem.empty()) {
            ++failures;
        }
        return figures;
    }

    void printRow(const std::string& deckLabel, DeckKind kind, const ToolRun& how,
                  const std::vector<ChildFigures>& runs, double floorSeconds, const std::string& problem) {
        const double seconds = medianOf(runs, [](const ChildFigures& f) { return f.seconds; });
        const double peakMiB = medianOf(runs, [](const ChildFigures& f) { return f.peakKiB; }) / 1024.0;
        const double written = medianOf(runs, [](const ChildFigures& f) { return f.fileWrites(); });
        const double kept = medianOf(runs, [](const ChildFigures& f) { return f.keptBytes(); });
        // Any file made in any run counts.
        size_t named = 0;
        size_t unnamed = 0;
        for (const ChildFigures& f : runs) {
            named = std::max(named, f.namedFiles.size());
            unnamed = std::max(unnamed, f.unnamedFiles.size());
        }
        // Both times are medians: 4.5 s against a floor of 1.5 s gives 3.00, which a target of 3.0
        // still accepts.
        const double ratio = seconds / floorSeconds;
        std::string misses;
        auto miss = [&misses](const char* what) { misses += (misses.empty() ? "" : ", ") + std::string(what); };
        if (ratio > how.ratioTarget) {
            miss("time");
        }
        if (peakMiB > PEAK_TARGET_MIB) {
            miss("memory");
        }
        // Scratch bytes that never reach the disk and unnamed files that
        // never show in a folder are still writes and files: named apart.
        if (how.mustNotWrite && kept > 0) {
            miss("disk writes");
        } else if (how.mustNotWrite && written > 0) {
            // For example, 4096 bytes written to a temporary file and dropped when it is deleted
            // give written 4096 and kept 0, so they are named here and not as disk writes.
            miss("scratch writes");
        }
        if (how.mustNotWrite && named > 0) {
            miss("files");
        }
        if (how.mustNotWrite && unnamed > 0) {
            miss("unnamed files");
        }
        std::string verdict = misses.empty() ? "ok" : "over: " + misses;
        if (!problem.empty()) {
            verdict += "; FAILED: " + problem;
        }
        char target[16];
        std::snprintf(target, sizeof target, "<=%.1fx", how.ratioTarget);
        char files[16];
        std::snprintf(files, sizeof files, "%zu/%zu", named, unnamed);
        std::printf("%-8s %-12s %-10s %7.2f s %7.2f s %6.2fx %6s %6.1f MiB %6.1f MiB %6.1f MiB %7s  %s\n",
                    deckLabel.c_str(), deckKindName(kind), how.label.c_str(), seconds, floorSeconds, ratio, target,
                    peakMiB, written / MIB, kept / MIB, files, verdict.c_str());
    }

    void printNotes(double elapsed) {
        rusage usage{};
        // Linux reports ru_maxrss in KiB, so 5120 is printed as 5.0 MiB.
        getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "\nTargets: ratio as shown; peak RSS <= %.0f MiB everywhere; the clean deck's --check and plain run\n"
            "write 0 bytes and create no file (and the plain run leaves the deck as it was: checked by stat).\n"
            "repair   wall time of trimora-repair-cli from fork to exit; floor: its median on the same deck\n"
            "peak RSS ru_maxrss of the tool (wait4); this runner's own peak, which fork could carry over, is %.1f MiB\n"
            "written  wchar - stdout/stderr bytes, from /proc/<pid>/io read while the tool is a zombie: every byte\n"
            "         it passed to write-family calls on files (output and temporary files, any file system)\n"
            "kept     write_bytes - cancelled_write_bytes: page-cache bytes it dirtied on disk file systems minus\n"
            "         those dropped unwritten when it deleted or truncated the file (about what reaches the disk)\n"
            "files    named/unnamed files that appeared in the deck's folder and TMPDIR, the most of any run\n"
            "         (inotify: names created, linked or moved in / O_TMPFILE files opened); every name counts,\n"
            "         so an output linked under a hidden name and renamed into place counts 2\n"
            "Finished in %.0f s.\n",
            PEAK_TARGET_MIB, usage.ru_maxrss / 1024.0, elapsed);
    }

    Settings settings;
    std::string self;
    std::string decks;
    std::string temporary;
    std::string deck;
    std::string output;
    int failures = 0;
};

int usage() {
    std::fprintf(stderr,
                 "usage: trimora-bench-repair table CLI WORKDIR [--sizes 200,50] [--runs 3]\n"
                 "       trimora-bench-repair generate every|top|clean MIB OUT.ppt\n"
                 "       trimora-bench-repair floor DECK FOLDER\n");
    return 2;
}

bool parseKind(const std::string& text, DeckKind& kind) {
    for (DeckKind k : {DeckKind::EveryLevel, DeckKind::TopOnly, DeckKind::Clean}) {
        if (text == kindArgument(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

int generate(const std::string& kindText, const std::string& size, const std::string& path) {
    DeckKind kind;
    // strtoul() gives 0 for text that does not start with a number, which is refused below
    // together with a plain 0.
    const uint32_t mebibytes = static_cast<uint32_t>(std::strtoul(size.c_str(), nullptr, 10));
    if (!parseKind(kindText, kind) || mebibytes == 0) {
        return usage();
    }
    const GeneratedDeck made = generateDeck(path, kind, mebibytes);
    std::printf("%d flattened shapes, %d embedded presentations\n", made.flattened, made.presentations);
    return 0;
}

int table(int argc, char** argv) {
    Settings settings;
    settings.cli = argv[2];
    settings.work = argv[3];
    // Options come in pairs after the four fixed arguments: program, table, CLI and WORKDIR. An
    // option without its value ends the loop unread and is caught by the parity test after it: an
    // argc of 4, 6 or 8 is complete, 5 or 7 is not.
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") {
            // atoi() gives 0 for text that is no number, and 0 rounds would leave median() an
            // empty list.
            settings.runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--sizes") {
            // A given list replaces the defaults: "100,20" yields 100 and 20. An entry that is no
            // number becomes 0, which the generate child refuses, and measureDeck() then ends the
            // table with that child's output.
            settings.sizes.clear();
            std::istringstream list(argv[i + 1]);
            std::string item;
            while (std::getline(list, item, ',')) {
                settings.sizes.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
            }
        } else {
            return usage();
        }
    }
    if (argc % 2 != 0) {
        return usage();
    }
    return Bench(settings).run();
}

}  // namespace

}  // namespace trimora::bench

// The exit status is 0 for success, 1 for an exception or a table with failures, and 2 for
// arguments that fit no command. measureDeck() and floor() rely on it to tell a failed child from
// a finished one.
int main(int argc, char** argv) {
    using namespace trimora::bench;
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "table" && argc >= 4) {
            return table(argc, argv);
        }
        if (command == "generate" && argc == 5) {
            return generate(argv[2], argv[3], argv[4]);
        }
        if (command == "floor" && argc == 4) {
            const FloorTimes times = measureFloor(argv[2], argv[3]);
            // The parent's floor() reads these values by position, so a change of order or a new
            // field has to be made there too.
            std::printf("copy %.6f inflate %.6f bytes %llu storages %d\n", times.copySeconds, times.inflateSeconds,
                        static_cast<unsigned long long>(times.inflatedBytes), times.storages);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trimora-bench-repair: %s\n", e.what());
        return 1;
    }
    return usage();
}
