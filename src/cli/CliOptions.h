#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trimora::cli {

struct CliOptions {
    std::vector<std::string> paths;
    std::vector<std::string> fileLists;  // --files-from, in the order given; "-" is standard input
    bool nulSeparated = false;           // the lists separate names with NUL bytes, not newlines
    bool recursive = false;
    bool check = false;
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    int jobs = 0;        // 0: one per processor this process may run on
    std::string output;  // empty: repair in place
    bool verify = false;   // compare each written output with its input before using it
    bool compare = false;  // compare two decks (paths[0], paths[1]) instead of repairing
    // --max-inflate: what embedded storages may inflate to (UINT64_MAX: no
    // bound); unset, a bound from each file's size.
    std::optional<uint64_t> maxInflate;
};

// The most jobs -j accepts: more threads than this only cost memory.
constexpr int MAX_JOBS = 256;

// Parses the command line. On a usage error returns false and sets error.
bool parseOptions(int argc, char** argv, CliOptions& options, std::string& error);

std::string usageText(const std::string& program);

}  // namespace trimora::cli
