#pragma once

// What the fuzz harnesses share: a private folder per process that also
// serves as $TMPDIR, and the checks that a run left nothing behind.

#include <cstddef>
#include <cstdint>
#include <string>

namespace trimora::fuzz {

// Files the code under test writes may grow to this size; past it the
// process aborts (a temporary or output file out of proportion to its input).
constexpr uint64_t FILE_SIZE_BUDGET = 512ull << 20;

// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] void violation(const std::string& what);

// A private folder holding the input file, the output file and tmp/, which
// becomes $TMPDIR. Created on first use; removed when the process exits
// normally. Also applies FILE_SIZE_BUDGET to the whole process.
class Workspace {
public:
    static Workspace& forProcess();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& inputPath() const { return input; }
    const std::string& outputPath() const { return output; }
    const std::string& rootPath() const { return root; }
    const std::string& tmpPath() const { return tmp; }
    // Replaces the input file with these bytes and removes the output file.
    void prepare(const uint8_t* data, size_t size) const;
    // Whether the output file exists and holds at least one byte.
    bool hasOutput() const;
    void removeOutput() const;

private:
    Workspace();
    std::string root;
    std::string tmp;
    std::string input;
    std::string output;
};

// What a run can leak: open descriptors, entries in tmp/ and in the private
// folder. Taken before a run, and compared after it once the output is gone.
struct Footprint {
    explicit Footprint(const Workspace& workspace);
    // Aborts, naming what changed, unless `after` equals this snapshot.
    void expectSame(const Footprint& after) const;

    size_t descriptors;
    size_t tmpEntries;
    size_t rootEntries;
};

}  // namespace trimora::fuzz
