#include "cli/CliOptions.h"

#include <getopt.h>

namespace trimora::cli {

namespace {
enum LongOnly : int { OPTION_CHECK = 256, OPTION_JSON };
}

bool parseOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    static const struct option LONG_OPTIONS[] = {
        {"recursive", no_argument, nullptr, 'r'},
        {"check", no_argument, nullptr, OPTION_CHECK},
        {"output", required_argument, nullptr, 'o'},
        {"json", no_argument, nullptr, OPTION_JSON},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool outputGiven = false;
    opterr = 0;  // messages are ours, so they go through the same channel
    optind = 1;
    int option = 0;
    while ((option = getopt_long(argc, argv, ":rho:V", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'r': options.recursive = true; break;
            case OPTION_CHECK: options.check = true; break;
            case 'o':
                outputGiven = true;
                options.output = optarg;
                break;
            case OPTION_JSON: options.json = true; break;
            case 'h': options.help = true; break;
            case 'V': options.version = true; break;
            case ':':
                error = std::string("option '") + argv[optind - 1] + "' needs an argument";
                return false;
            default:
                error = optopt != 0 ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                                    : std::string("unknown option '") + argv[optind - 1] + "'";
                return false;
        }
    }
    for (int i = optind; i < argc; ++i) {
        options.paths.emplace_back(argv[i]);
    }
    if (options.help || options.version) {
        return true;
    }
    if (options.paths.empty()) {
        error = "no file given";
        return false;
    }
    if (outputGiven) {
        if (options.output.empty()) {
            error = "the output file name is empty";
            return false;
        }
        if (options.check) {
            error = "--output and --check cannot be used together";
            return false;
        }
        if (options.paths.size() != 1) {
            error = "--output takes exactly one input file";
            return false;
        }
    }
    return true;
}

std::string usageText(const std::string& program) {
    return "Usage: " + program + " [OPTION]... PATH...\n"
           "Repairs flattened embedded objects in PowerPoint 97-2003 (.ppt) files.\n"
           "Each repaired file is first copied to a backup next to it, named\n"
           "\"NAME (Backup).ppt\" (or \"NAME (Backup 1).ppt\" ... \"(Backup 9)\"); files\n"
           "with nothing to repair are left untouched.\n"
           "\n"
           "  -r, --recursive    search folders given as PATH for *.ppt files (any case),\n"
           "                     without following links, in sorted order; files named\n"
           "                     like this tool's backups are skipped\n"
           "      --check        only report what would be repaired; change nothing\n"
           "  -o, --output FILE  write the repaired presentation to FILE instead (one\n"
           "                     input only); the input is never changed, no backup\n"
           "      --json         one JSON object per file on standard output:\n"
           "                     path, outcome, fixed, backup, message\n"
           "  -h, --help         show this help and exit\n"
           "  -V, --version      show the version and exit\n"
           "\n"
           "Exit status: 0 all files repaired or clean; 1 some file failed;\n"
           "2 usage error; 3 with --check, some file needs repair and none failed.\n";
}

}  // namespace trimora::cli
