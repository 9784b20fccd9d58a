#pragma once

#include <string>
#include <vector>

namespace trimora::cli {

struct CliOptions {
    std::vector<std::string> paths;
    bool recursive = false;
    bool check = false;
    bool json = false;
    bool help = false;
    bool version = false;
    std::string output;  // empty: repair in place
};

// Parses the command line. On a usage error returns false and sets error.
bool parseOptions(int argc, char** argv, CliOptions& options, std::string& error);

std::string usageText(const std::string& program);

}  // namespace trimora::cli
