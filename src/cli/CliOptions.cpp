/*
 * Turns the command line into a CliOptions and builds the help text. parseOptions first lets
 * getopt_long walk the options, storing each as it comes, then takes the remaining words as paths,
 * and last checks that the whole set fits together. The checks wait until the end because options
 * may come in any order. The first problem ends the parse with a message in error, and by then
 * options may be partly filled, so a caller should use it only after true.
 */
#include "cli/CliOptions.h"

#include <getopt.h>

#include <charconv>

#include "cli/SizeOption.h"
#include "errors/Translation.h"

namespace trimora::cli {

namespace {

// Values for options without a short letter start at 256, above every character code, so they
// cannot collide with a letter or with the ':' and '?' that getopt_long returns itself.
enum LongOnly : int { OPTION_CHECK = 256, OPTION_JSON, OPTION_FILES_FROM, OPTION_VERIFY, OPTION_COMPARE, OPTION_MAX_INFLATE };

// Leaves jobs untouched on failure.
bool parseJobs(const char* text, int& jobs) {
    const std::string_view view(text);
    int value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The whole text must be a number: "8x" stops before the x, an empty text and one too large
    // for int set error, and "0" or "257" falls outside the range.
    if (error != std::errc() || end != view.data() + view.size() || value < 1 || value > MAX_JOBS) {
        return false;
    }
    jobs = value;
    return true;
}

// Combinations that cannot work, found before any file is touched.
bool checkCompare(const CliOptions& options, bool outputGiven, std::string& error) {
    // Picks the first conflicting option in this fixed order, so "-j 4 -r" is reported as -r. A
    // jobs value above 0 proves that -j was given, since parseJobs refuses 0. The options --json,
    // -v and --max-inflate are absent here because they work with --compare.
    const char* other = options.recursive          ? "-r"
                        : options.jobs > 0         ? "-j"
                        : outputGiven              ? "-o"
                        : !options.fileLists.empty() ? "--files-from"
                        : options.nulSeparated     ? "-0"
                        : options.check            ? "--check"
                        : options.verify           ? "--verify"
                                                   : nullptr;
    if (other) {
        error = printed(_("--compare and %s cannot be used together"), {other});
        return false;
    }
    if (options.paths.size() != 2) {
        error = _("--compare takes exactly two files: ORIGINAL REPAIRED");
        return false;
    }
    return true;
}

// Comparing is settled first, since it has its own path count and its own list of conflicts; the
// rules below are for repairing and checking only.
bool checkCombinations(const CliOptions& options, bool outputGiven, std::string& error) {
    if (options.compare) {
        return checkCompare(options, outputGiven, error);
    }
    if (options.verify && options.check) {
        error = _("--verify and --check cannot be used together");
        return false;
    }
    // A list alone is enough here, even though its contents have not been read yet.
    if (options.paths.empty() && options.fileLists.empty()) {
        error = _("no file given");
        return false;
    }
    if (options.nulSeparated && options.fileLists.empty()) {
        error = _("-0 applies to --files-from lists, and none is given");
        return false;
    }
    // Tested by the flag, not by the text: an empty output means repair in place, so -o "" would
    // otherwise pass for no -o at all and change the input.
    if (outputGiven) {
        if (options.output.empty()) {
            error = _("the output file name is empty");
            return false;
        }
        if (options.check) {
            error = _("--output and --check cannot be used together");
            return false;
        }
        // The count is enforced here only without lists; the names in a list are not known at this
        // stage.
        if (options.paths.size() != 1 && options.fileLists.empty()) {
            error = _("--output takes exactly one input file");
            return false;
        }
    }
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    // With a null flag pointer, getopt_long returns the last field, so a long option and its short
    // letter reach the same case below. The row of zeros ends the table.
    static const struct option LONG_OPTIONS[] = {
        {"recursive", no_argument, nullptr, 'r'},
        {"check", no_argument, nullptr, OPTION_CHECK},
        {"output", required_argument, nullptr, 'o'},
        {"json", no_argument, nullptr, OPTION_JSON},
        {"verbose", no_argument, nullptr, 'v'},
        {"jobs", required_argument, nullptr, 'j'},
        {"files-from", required_argument, nullptr, OPTION_FILES_FROM},
        {"null", no_argument, nullptr, '0'},
        {"verify", no_argument, nullptr, OPTION_VERIFY},
        {"compare", no_argument, nullptr, OPTION_COMPARE},
        {"max-inflate", required_argument, nullptr, OPTION_MAX_INFLATE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Remembers that -o appeared, even with an empty name.
    bool outputGiven = false;
    opterr = 0;  // messages are ours, so they go through the same channel
    // The scan position is a global of getopt; 1 starts it just after the program's name.
    optind = 1;
    int option = 0;
    // The leading ':' makes a missing argument come back as ':' rather than '?', which lets the
    // two errors have different messages. A ':' after a letter means that it takes an argument.
    while ((option = getopt_long(argc, argv, ":rho:vj:0V", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'r': options.recursive = true; break;
            case OPTION_CHECK: options.check = true; break;
            case 'o':
                outputGiven = true;
                options.output = optarg;
                break;
            case OPTION_JSON: options.json = true; break;
            case 'v': options.verbose = true; break;
            case 'j':
                // When -j is repeated, the last one wins, but each must be valid.
                if (!parseJobs(optarg, options.jobs)) {
                    error = printed(_("--jobs takes a number from 1 to %1$s, not '%2$s'"), {std::to_string(MAX_JOBS), optarg});
                    return false;
                }
                break;
            // Repeated lists add up, unlike a repeated -o, where the last name replaces the
            // earlier one.
            case OPTION_FILES_FROM: options.fileLists.emplace_back(optarg); break;
            case '0': options.nulSeparated = true; break;
            case OPTION_VERIFY: options.verify = true; break;
            case OPTION_COMPARE: options.compare = true; break;
            case OPTION_MAX_INFLATE:
                // Parsed into a local first, so maxInflate is assigned only from a size that was
                // accepted and stays unset when the option is absent.
                if (uint64_t bytes = 0; parseSize(optarg, bytes)) {
                    options.maxInflate = bytes;
                } else {
                    error = printed(_("--max-inflate takes a size such as 4G, or unlimited, not '%s'"), {optarg});
                    return false;
                }
                break;
            case 'h': options.help = true; break;
            case 'V': options.version = true; break;
            case ':':
                // An argument can only be missing when the option is the last word, and optind has
                // already moved past it.
                error = printed(_("option '%s' needs an argument"), {argv[optind - 1]});
                return false;
            default:
                // For an unknown letter optopt holds that letter, which matters in a group such as
                // "-rx", where only x is wrong. For an unknown long option it is 0, and the whole
                // word is shown instead.
                error = optopt != 0 ? printed(_("unknown option '-%s'"), {std::string(1, static_cast<char>(optopt))})
                                    : printed(_("unknown option '%s'"), {argv[optind - 1]});
                return false;
        }
    }
    // By default GNU getopt_long moves plain words behind the options, so "a.ppt -r" works like
    // "-r a.ppt"; after "--" even words starting with a dash land here.
    for (int i = optind; i < argc; ++i) {
        options.paths.emplace_back(argv[i]);
    }
    // Help and version need no file, so they skip the combination checks; a malformed option
    // before or after them has already failed above.
    if (options.help || options.version) {
        return true;
    }
    return checkCombinations(options, outputGiven, error);
}

// Only the first text has the program's name filled in; the others are appended as translated, so
// a percent sign in them would be printed as it stands.
std::string usageText(const std::string& program) {
    // One text per paragraph and per option, so that a change to one leaves
    // the others' translations in place.
    // TRANSLATORS: %1$s is the program's name; keep the options and the
    // words in capitals that the option texts below refer to, or translate
    // them there too.
    std::string text = printed(_("Usage: %1$s [OPTION]... PATH...\n"
                                 "  or:  %1$s --compare [--json] [-v] [--max-inflate SIZE] ORIGINAL REPAIRED\n"),
                               {program});
    // TRANSLATORS: "NAME (Backup).ppt" and "(Backup 9)" are the names the
    // tool gives its backups in every language: keep them in English.
    text += _("Repairs flattened embedded objects in PowerPoint 97-2003 (.ppt) files.\n"
              "Each repaired file is first copied to a backup next to it, named\n"
              "\"NAME (Backup).ppt\" (or \"NAME (Backup 1).ppt\" ... \"(Backup 9)\"); files\n"
              "with nothing to repair are left untouched.\n");
    // Blank lines between paragraphs are added outside the translated texts, so they stay the same
    // in every language.
    text += "\n";
    // TRANSLATORS: in the option texts, keep the options themselves and the
    // column where their descriptions start; "gettext templates" are .pot
    // files of translators.
    text += _("  -r, --recursive        search folders given as PATH (or listed) for *.ppt,\n"
              "                         *.pps and *.pot files (any case), without following\n"
              "                         links, in sorted order; files named like this\n"
              "                         tool's backups, and .pps/.pot files of another\n"
              "                         format (gettext templates), are skipped\n");
    text += _("      --check            only report what would be repaired; change nothing\n");
    text += _("  -o, --output FILE      write the repaired presentation to FILE instead (one\n"
              "                         input only); the input is never changed, no backup\n");
    // TRANSLATORS: the words after the colon are the names of JSON fields: keep them.
    text += _("      --json             one JSON object per file on standard output: path,\n"
              "                         outcome, fixed, backup, message, shapes\n");
    text += _("  -v, --verbose          under each file, one line per repaired shape (per\n"
              "                         shape to repair with --check), for example\n"
              "                           shape 3074 on slide 2\n"
              "                           shape 1026 on master in embedded presentation 1 > 2\n"
              "                         where the place is \"slide N\", \"master\", \"notes\",\n"
              "                         \"handout\" or \"outside the slides\"\n");
    text += _("  -j, --jobs N           repair up to N files at once (default: one per\n"
              "                         processor); the output is the same as with one\n");
    text += _("      --files-from FILE  also repair the paths listed in FILE (\"-\": standard\n"
              "                         input), one per line, after those given as PATH\n");
    text += _("  -0, --null             names in --files-from lists end with a NUL byte,\n"
              "                         as find -print0 writes them\n");
    text += _("      --verify           compare each repaired file with its input before\n"
              "                         it is backed up, saved or put in place; a file that\n"
              "                         fails the check is left as it was\n");
    text += _("      --compare          prove that REPAIRED is exactly the repair of\n"
              "                         ORIGINAL: one line per cleared shape and \"Only the\n"
              "                         OLE flags of N shapes differ.\", or the first\n"
              "                         difference (exit 0 proven, 1 differ, 2 trouble)\n");
    text += _("      --max-inflate SIZE the embedded objects of a file may inflate to SIZE\n"
              "                         in all (suffixes K, M, G, T; or unlimited); by\n"
              "                         default 64 times the file's size plus 1G\n");
    text += _("  -h, --help             show this help and exit\n");
    text += _("  -V, --version          show the version and exit\n");
    text += "\n";
    text += _("Ctrl-C stops the work at the next safe point: the file being repaired is\n"
              "left as it was, a replacement already under way is completed.\n");
    text += "\n";
    // These numbers are a contract with scripts: 1 and 2 also have meanings of their own under
    // --compare, given with that option above.
    text += _("Exit status: 0 all files repaired or clean; 1 some file failed, or the\n"
              "output could not be written;\n"
              "2 usage error; 3 with --check, some file needs repair and none failed;\n"
              "128+N when stopped by signal N (130 for Ctrl-C).\n");
    return text;
}

}  // namespace trimora::cli
