/*
 * Checks how a size such as 64K or 3MiB is turned into bytes, first through the parser alone and
 * then through the command line. Units are powers of 1024, and "unlimited" stands for the largest
 * 64-bit value. Refused text makes the parser return false, and on the command line also gives a
 * message that quotes it.
 */
#include <gtest/gtest.h>

#include "cli/CliOptions.h"
#include "cli/SizeOption.h"

namespace trimora::cli {
namespace {

TEST(SizeOption, SizesWithAndWithoutUnits) {
    const std::pair<const char*, uint64_t> accepted[] = {
        {"1", 1},
        {"4096", 4096},
        {"64K", 64 * 1024},
        {"64k", 64 * 1024},
        {"3M", uint64_t{3} << 20},
        {"3MiB", uint64_t{3} << 20},
        {"2GB", uint64_t{2} << 30},
        {"1T", uint64_t{1} << 40},
        {"unlimited", UINT64_MAX},
        {"Unlimited", UINT64_MAX},
        {"16777215T", uint64_t{16777215} << 40},
    };
    for (const auto& [text, expected] : accepted) {
        SCOPED_TRACE(text);
        uint64_t bytes = 0;
        EXPECT_TRUE(parseSize(text, bytes));
        EXPECT_EQ(bytes, expected);
    }
    // 16777216T is 2^24 times 2^40, or 2^64, one step past the largest accepted count of T. The
    // number of twenty nines is too large even before a unit applies.
    for (const char* text : {"", "0", "0G", "-1", "G", "1.5G", "1X", "1GG", "1Gi", "16777216T", " 1G", "1G ",
                             "99999999999999999999", "none"}) {
        SCOPED_TRACE(text);
        uint64_t bytes = 7;
        EXPECT_FALSE(parseSize(text, bytes));
    }
}

TEST(SizeOption, MaxInflateOnTheCommandLine) {
    // The program name goes in before the pointers are taken, since an insertion could move the
    // strings they lead to.
    auto parse = [](std::vector<std::string> words, CliOptions& options, std::string& error) {
        words.insert(words.begin(), "trimora-repair-cli");
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        return parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    };
    CliOptions options;
    std::string error;
    ASSERT_TRUE(parse({"deck.ppt"}, options, error)) << error;
    EXPECT_FALSE(options.maxInflate.has_value());

    CliOptions given;
    ASSERT_TRUE(parse({"--max-inflate", "8G", "deck.ppt"}, given, error)) << error;
    EXPECT_EQ(given.maxInflate, uint64_t{8} << 30);

    CliOptions wrong;
    EXPECT_FALSE(parse({"--max-inflate=lots", "deck.ppt"}, wrong, error));
    EXPECT_EQ(error, "--max-inflate takes a size such as 4G, or unlimited, not 'lots'");
}

}  // namespace
}  // namespace trimora::cli
