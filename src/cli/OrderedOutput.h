#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trimora::cli {

enum class Channel { Out, Err };

// What standard error shows beside the files' own lines when it is a terminal.
struct TerminalStatus {
    bool fileHeaders = false;  // "[i/n] path" before each file's lines
    bool progress = false;     // a progress line for a file that takes a while
    // How long a file runs before its progress line appears.
    std::chrono::steady_clock::duration progressDelay = std::chrono::seconds(1);
    int width = 80;  // of the terminal, in columns
};

// The lines of files worked on at once, printed as a single job prints them:
// file after file in input order, each file's standard output and error
// lines in the order they were written. The first unfinished file writes
// through; the lines of later ones are held until every earlier file is done.
// Only the file that writes through shows its progress line.
// Every member may be called from any thread.
//
// A write that fails (a full disk, a closed pipe) is remembered with its
// error number, and onWriteFailure is called once, for the first; later
// writes to that stream are dropped.
class OrderedOutput {
public:
    struct WriteFailure {
        Channel channel;
        int error;  // errno of the failed write
    };

    // paths: one per file of the run, as the headers and progress lines name them.
    OrderedOutput(std::ostream& out, std::ostream& err, std::vector<std::string> paths, TerminalStatus status,
                  std::function<void()> onWriteFailure = {});
    OrderedOutput(const OrderedOutput&) = delete;
    OrderedOutput& operator=(const OrderedOutput&) = delete;

    // Work on file starts; size (in bytes) is named in its progress line.
    void begin(size_t file, uint64_t size);
    void write(size_t file, Channel channel, const std::string& text);
    void progress(size_t file, uint64_t done, uint64_t total);
    // Draws the progress line of a file whose last report came before its
    // delay was over, when the delay is over now: a driver may report seldom.
    void refresh();
    // The file's lines are complete.
    void end(size_t file);
    // The file was never worked on: it prints nothing and holds up no other.
    // Files already begun are not affected.
    void skip(size_t file);
    // Lines of the run itself (warnings, the summary), written while no file
    // is being worked on.
    void writeAside(Channel channel, const std::string& text);
    // The first write that failed, on either stream; nullopt while none did.
    std::optional<WriteFailure> writeFailure() const;

private:
    enum class State { Waiting, Running, Done, Skipped };
    struct Slot {
        State state = State::Waiting;
        std::vector<std::pair<Channel, std::string>> held;
        std::chrono::steady_clock::time_point started;
        uint64_t size = 0;
        uint64_t done = 0;
        uint64_t total = 0;
        bool reported = false;  // done and total are set
    };

    void emit(Channel channel, const std::string& text);
    // Writes text to the channel's stream and flushes it; notes a failure.
    void put(Channel channel, const std::string& text);
    void attachHead();
    void advance();
    void drawProgress();
    void clearProgress();

    mutable std::mutex mutex;
    std::ostream& out;
    std::ostream& err;
    const std::vector<std::string> paths;
    const TerminalStatus status;
    std::vector<Slot> slots;
    size_t head = 0;              // the first file not done
    bool headAttached = false;    // the head writes through
    std::string shownProgress;    // the progress line on screen, if any
    std::function<void()> onWriteFailure;
    std::optional<WriteFailure> failure;
};

}  // namespace trimora::cli
