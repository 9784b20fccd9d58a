/*
 * Checks that lines reported for several files in mixed order come out grouped by file, in the
 * order of the path list. A test creates an output over string streams and drives it by file index
 * through begin, write or progress, and end or skip. It compares the streams between the steps,
 * because when text appears matters as much as what it says. The tests on the fixture share its
 * two streams, while the last one puts a failing stream behind one channel and counts the calls of
 * a callback.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <streambuf>
#include <thread>

#include "cli/OrderedOutput.h"

namespace trimora::cli {
namespace {

using namespace std::chrono_literals;

// The carriage return goes back to the first column and the escape sequence clears from there to
// the end of the line.
const std::string ERASE = "\r\033[K";

class OrderedOutputTest : public ::testing::Test {
protected:
    // The returned object is built straight in the caller's variable, so no copy or move takes
    // place. It writes to the fixture's streams, which outlive it because it is local to the test
    // body.
    OrderedOutput make(TerminalStatus status, std::vector<std::string> paths = {"a.ppt", "b.ppt", "c.ppt"}) {
        return OrderedOutput(out, err, std::move(paths), status);
    }
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(OrderedOutputTest, LaterFilesWaitForEarlierOnesAndTheFirstWritesThrough) {
    OrderedOutput output = make({});
    output.begin(0, 0);
    output.begin(1, 0);
    output.begin(2, 0);
    output.write(2, Channel::Out, "c1\n");
    output.write(1, Channel::Out, "b1\n");
    output.write(0, Channel::Out, "a1\n");
    EXPECT_EQ(out.str(), "a1\n");
    // File 2 is done, but file 0 is still open and file 1 has not ended, so c1 has to stay held.
    output.end(2);
    output.write(1, Channel::Err, "b2\n");
    EXPECT_EQ(out.str(), "a1\n");
    EXPECT_EQ(err.str(), "");
    output.end(0);  // b is now first: what it held goes out, and it writes through
    EXPECT_EQ(out.str(), "a1\nb1\n");
    EXPECT_EQ(err.str(), "b2\n");
    output.write(1, Channel::Out, "b3\n");
    EXPECT_EQ(out.str(), "a1\nb1\nb3\n");
    output.end(1);  // c was done already
    EXPECT_EQ(out.str(), "a1\nb1\nb3\nc1\n");
}

TEST_F(OrderedOutputTest, SkippedFilesHoldUpNothingAndBegunOnesCannotBeSkipped) {
    OrderedOutput output = make({});
    output.begin(2, 0);
    output.write(2, Channel::Out, "c\n");
    output.end(2);
    output.begin(0, 0);
    output.write(0, Channel::Out, "a\n");
    output.skip(0);  // begun: still printed
    output.end(0);
    EXPECT_EQ(out.str(), "a\n");
    // File 2 ended long ago and waited only for file 1, so the skip closes the gap and lets its
    // line out.
    output.skip(1);
    EXPECT_EQ(out.str(), "a\nc\n");
}

TEST_F(OrderedOutputTest, HeadersNameEachFileBeforeItsLinesOnly) {
    TerminalStatus status;
    status.fileHeaders = true;
    OrderedOutput output = make(status);
    output.begin(1, 0);
    output.write(1, Channel::Out, "b\n");
    output.end(1);
    EXPECT_EQ(err.str(), "");  // a has not begun
    output.begin(0, 0);
    EXPECT_EQ(err.str(), "[1/3] a.ppt\n");
    output.end(0);
    // A skipped file gets no header, so the third path does not appear in the text below.
    output.skip(2);
    EXPECT_EQ(err.str(), "[1/3] a.ppt\n[2/3] b.ppt\n");
    EXPECT_EQ(out.str(), "b\n");
}

TEST_F(OrderedOutputTest, ProgressLineOfTheFirstFileAfterTheDelayIsErasedBeforeAnyLine) {
    TerminalStatus status;
    status.progress = true;
    // With no delay, the first report of the first file is drawn at once.
    status.progressDelay = 0s;
    status.width = 40;
    OrderedOutput output = make(status);
    // 3 << 20 is 3145728 bytes, shown as 3.0 MiB. File 1 begins with size 0, and its progress line
    // further down has no size part.
    output.begin(0, 3 << 20);
    output.begin(1, 0);
    output.progress(1, 1, 2);  // not the first file: not shown
    EXPECT_EQ(err.str(), "");
    output.progress(0, 1, 4);
    output.progress(0, 1, 4);  // the same text is not drawn twice
    EXPECT_EQ(err.str(), "\ra.ppt: 25% of 3.0 MiB\033[K");
    output.write(0, Channel::Out, "line\n");
    EXPECT_EQ(err.str(), "\ra.ppt: 25% of 3.0 MiB\033[K" + ERASE);
    EXPECT_EQ(out.str(), "line\n");
    err.str("");
    output.progress(0, 3, 4);
    // Ending file 0 does two things in order: it erases a's line, then draws b's stored report, 1
    // of 2 or 50%.
    output.end(0);
    // b's progress, reported while it waited, is drawn once it is first.
    EXPECT_EQ(err.str(), "\ra.ppt: 75% of 3.0 MiB\033[K" + ERASE + "\rb.ppt: 50%\033[K");
    err.str("");
    output.end(1);
    EXPECT_EQ(err.str(), ERASE);
}

TEST_F(OrderedOutputTest, AReportFromBeforeTheDelayIsDrawnOnceTheDelayIsOver) {
    TerminalStatus status;
    status.progress = true;
    status.progressDelay = 50ms;
    OrderedOutput output = make(status);
    output.begin(0, 0);
    output.refresh();  // nothing reported yet
    output.progress(0, 1, 2);
    EXPECT_EQ(err.str(), "");
    std::this_thread::sleep_for(60ms);
    // No new report arrives after the sleep, so the refresh alone has to draw the stored 1 of 2.
    output.refresh();
    EXPECT_EQ(err.str(), "\ra.ppt: 50%\033[K");
}

TEST_F(OrderedOutputTest, NoProgressLineBeforeTheDelayOrWithoutATerminal) {
    TerminalStatus slow;
    slow.progress = true;
    slow.progressDelay = 1h;
    OrderedOutput waiting = make(slow);
    waiting.begin(0, 10);
    waiting.progress(0, 1, 2);
    waiting.end(0);

    TerminalStatus none;
    // Progress stays at its default here, and the zero delay rules out waiting as the reason why
    // nothing is drawn.
    none.progressDelay = 0s;
    OrderedOutput piped = make(none);
    piped.begin(0, 10);
    piped.progress(0, 1, 2);
    piped.end(0);
    EXPECT_EQ(err.str(), "");
}

// A stream on a full disk: every write fails with ENOSPC.
class FullBuffer : public std::streambuf {
protected:
    // Taking 0 characters makes the stream set its bad state, and errno carries the reason that
    // the test later expects in the failure.
    std::streamsize xsputn(const char*, std::streamsize) override {
        errno = ENOSPC;
        return 0;
    }
    int_type overflow(int_type) override {
        errno = ENOSPC;
        return traits_type::eof();
    }
};

TEST(OrderedOutputFailure, TheFirstFailedWriteIsKeptAndReportedOnce) {
    struct Case {
        const char* name;
        Channel failing;
        TerminalStatus status;
    };
    TerminalStatus terminal;
    terminal.fileHeaders = true;
    const Case cases[] = {
        {"standard output", Channel::Out, {}},
        {"standard error", Channel::Err, {}},
        {"a header on standard error", Channel::Err, terminal},
    };
    // In the third case the header written by begin is the first write to fail, before the line
    // "lost" is tried. The other channel must go on working in every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullBuffer full;
        std::ostream failing(&full);
        std::ostringstream working;
        int calls = 0;
        OrderedOutput output(c.failing == Channel::Out ? failing : working,
                             c.failing == Channel::Err ? failing : working, {"a.ppt", "b.ppt"}, c.status,
                             [&] { ++calls; });
        EXPECT_FALSE(output.writeFailure());
        output.begin(0, 0);
        output.write(0, c.failing, "lost\n");
        output.write(0, c.failing == Channel::Out ? Channel::Err : Channel::Out, "kept\n");
        output.end(0);
        // This is a further failure on the same channel, yet the callback count must stay at 1.
        output.writeAside(c.failing, "lost too\n");
        EXPECT_EQ(calls, 1);
        const auto failure = output.writeFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->channel, c.failing);
        EXPECT_EQ(failure->error, ENOSPC);
        EXPECT_EQ(working.str(), "kept\n");
    }
}

}  // namespace
}  // namespace trimora::cli
