#include <gtest/gtest.h>

#include <sstream>

#include "cli/FileList.h"
#include "cli/ProgressText.h"
#include "cli/ShapeList.h"

namespace trimora::cli {
namespace {

TEST(DescribeShape, NamesThePlaceAndTheChainOfEmbeddings) {
    const std::pair<RepairedShape, const char*> cases[] = {
        {{{}, "2", 1025}, "shape 1025 on slide 2"},
        {{{}, "master", 1026}, "shape 1026 on master"},
        {{{}, "notes", 7}, "shape 7 on notes"},
        {{{}, "handout", 8}, "shape 8 on handout"},
        {{{}, "", 9}, "shape 9 outside the slides"},
        {{{3}, "1", 2049}, "shape 2049 on slide 1 in embedded presentation 3"},
        {{{1, 2}, "master", 3074}, "shape 3074 on master in embedded presentation 1 > 2"},
        {{{1, 1, 4}, "", 4294967295u}, "shape 4294967295 outside the slides in embedded presentation 1 > 1 > 4"},
    };
    for (const auto& [shape, text] : cases) {
        EXPECT_EQ(describeShape(shape), text);
    }
}

TEST(InReportOrder, TopPresentationFirstThenSlidesByNumberThenTheOtherDrawings) {
    const std::vector<RepairedShape> driverOrder = {
        {{2}, "1", 5},        {{1, 1}, "1", 5},    {{}, "", 3},    {{}, "handout", 4}, {{}, "notes", 9},
        {{}, "master", 2},   {{}, "10", 1},       {{}, "9", 7},   {{1}, "master", 1}, {{}, "2", 8},
        {{}, "2", 6},        {{1}, "1", 9}};
    const std::vector<RepairedShape> expected = {
        {{}, "2", 6},    {{}, "2", 8},       {{}, "9", 7},       {{}, "10", 1},  {{}, "master", 2},
        {{}, "notes", 9}, {{}, "handout", 4}, {{}, "", 3},        {{1}, "1", 9},  {{1}, "master", 1},
        {{1, 1}, "1", 5}, {{2}, "1", 5}};
    EXPECT_EQ(inReportOrder(driverOrder), expected);
}

TEST(ProgressText, ShowsPathPercentAndSizeWithinTheWidth) {
    struct Case {
        std::string path;
        uint64_t done, total, size;
        int width;
        std::string expected;
    };
    const Case cases[] = {
        {"deck.ppt", 45, 100, 120 << 20, 80, "deck.ppt: 45% of 120.0 MiB"},
        {"deck.ppt", 0, 0, 0, 80, "deck.ppt: 0%"},
        {"deck.ppt", 7, 5, 999, 80, "deck.ppt: 100% of 999 bytes"},
        {"deck.ppt", UINT64_MAX - 1, UINT64_MAX, 1536, 80, "deck.ppt: 99% of 1.5 KiB"},
        {"a/long/path/deck.ppt", 1, 2, 0, 17, "...deck.ppt: 50%"},
        {"deck\nname\t.ppt", 1, 2, 0, 80, "deck?name?.ppt: 50%"},
        // A cut never splits a character.
        {"d\xc3\xa9\xc3\xa9\xc3\xa9.ppt", 1, 2, 0, 15, "...\xc3\xa9.ppt: 50%"},
        {"d\xc3\xa9\xc3\xa9\xc3\xa9.ppt", 1, 2, 0, 14, "....ppt: 50%"},
        {"deck.ppt", 1, 2, 0, 4, "..."},
        {"deck.ppt", 1, 2, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string text = progressText(c.path, c.done, c.total, c.size, c.width);
        EXPECT_EQ(text, c.expected) << c.path << " width " << c.width;
        EXPECT_LT(static_cast<int>(text.size()), std::max(c.width, 1));
    }
}

TEST(SizeText, PicksTheLargestUnitBelow1024) {
    EXPECT_EQ(sizeText(0), "0 bytes");
    EXPECT_EQ(sizeText(1023), "1023 bytes");
    EXPECT_EQ(sizeText(1024), "1.0 KiB");
    EXPECT_EQ(sizeText(5ull << 30), "5.0 GiB");
    EXPECT_EQ(sizeText(UINT64_MAX), "16.0 EiB");
}

TEST(ReadFileList, SplitsAtNewlinesOrNulBytesAndSkipsEmptyNames) {
    static constexpr char NUL_LIST[] = "new\nline.ppt\0 lead.ppt\0\0last";
    const std::string nulList(NUL_LIST, sizeof NUL_LIST - 1);
    struct Case {
        std::string text;
        bool nul;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a.ppt\nb c.ppt\n", false, {"a.ppt", "b c.ppt"}},
        {"a.ppt\n\n\nlast.ppt", false, {"a.ppt", "last.ppt"}},
        {"", false, {}},
        {"win.ppt\r\n", false, {"win.ppt\r"}},
        {nulList, true, {"new\nline.ppt", " lead.ppt", "last"}},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        std::vector<std::string> paths{"given.ppt"};
        std::string error;
        EXPECT_TRUE(readFileList(in, c.nul, paths, error)) << error;
        std::vector<std::string> expected{"given.ppt"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(paths, expected);
    }
}

TEST(ReadFileList, RefusesANulByteInANewlineList) {
    std::istringstream in(std::string("a.ppt\nb\0c.ppt\n", 14));
    std::vector<std::string> paths;
    std::string error;
    EXPECT_FALSE(readFileList(in, false, paths, error));
    EXPECT_EQ(paths, std::vector<std::string>{});
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace trimora::cli
