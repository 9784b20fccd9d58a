// Benchmark of a whole repair against a plain copy of the same file.
//
//   trimora-bench-fix generate MIB OUT.ppt   writes a large deck
//   trimora-bench-fix run IN.ppt             repairs it into a temporary file
//                                            and copies it, printing times,
//                                            their ratio and peak memory
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DeckGenerator.h"
#include "io/TempFile.h"
#include "repair/FixFile.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The peak of the whole process since it started, in KiB on Linux; it never goes down.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What a user's own copy would cost: read, write, sync.
bool plainCopy(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) return false;
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    bool ok = true;
    // A write that takes fewer bytes than asked counts as a failure and is not continued. The loop
    // still reads to the end, and the result is reported as failed.
    while ((n = read(in, buffer.data(), buffer.size())) > 0) {
        if (write(out, buffer.data(), static_cast<size_t>(n)) != n) ok = false;
    }
    // Here `n` is 0 at the end of the file and negative after a read error. The sync runs only if
    // everything before it went well.
    ok = ok && n == 0 && fsync(out) == 0;
    close(in);
    // close comes first in the condition, so the descriptor is closed even when the copy has
    // already failed.
    return close(out) == 0 && ok;
}

int usage() {
    std::fprintf(stderr, "usage: trimora-bench-fix generate MIB OUT.ppt | run IN.ppt\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string command = argv[1];
    if (command == "generate" && argc == 4) {
        int flattened = trimora::bench::generateLargeDeck(argv[3], static_cast<uint32_t>(std::atoi(argv[2])));
        struct stat st {};
        stat(argv[3], &st);
        std::printf("generated %s: %.1f MiB, %d flattened shapes\n", argv[3], st.st_size / 1048576.0, flattened);
        return 0;
    }
    // Also reached by "generate" with the wrong number of arguments.
    if (command != "run" || argc != 3) return usage();
    std::string input = argv[2];
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) return usage();

    trimora::TempFile repaired;
    trimora::FixFile fixer;
    std::string message;
    auto start = std::chrono::steady_clock::now();
    int outcome = fixer.fix(input, repaired.getPath(), message);
    double fixSeconds = seconds(start);
    // Read before the copy starts, so the copy's buffer cannot raise the figure reported for the
    // fix.
    long fixPeak = peakResidentKiB();

    trimora::TempFile copy;
    start = std::chrono::steady_clock::now();
    bool copied = plainCopy(input, copy.getPath());
    double copySeconds = seconds(start);

    std::printf("input            %.1f MiB\n", st.st_size / 1048576.0);
    std::printf("outcome          %d: %s\n", outcome, message.c_str());
    std::printf("fix              %.3f s\n", fixSeconds);
    std::printf("plain copy       %.3f s%s\n", copySeconds, copied ? "" : " (failed)");
    // A fix of 1.5 s against a copy of 0.5 s prints 3.00; a copy time of zero prints 0.00 instead
    // of dividing by it.
    std::printf("ratio fix/copy   %.2f\n", copySeconds > 0 ? fixSeconds / copySeconds : 0.0);
    std::printf("peak RSS (fix)   %.1f MiB\n", fixPeak / 1024.0);
    // Only outcome 2 makes the program fail. Other outcomes, and a failed copy, show in the
    // printed lines alone.
    return outcome == 2 ? 1 : 0;
}
