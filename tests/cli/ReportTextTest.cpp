/*
 * Checks the text a run shows or reads: shape descriptions and their order, progress lines, sizes,
 * file lists, and the encoding of paths in JSON. The tests are mainly tables of input and expected
 * output, run through one function in a loop. They are independent of each other, except that the
 * progress test changes the locale of the whole process and puts it back at its end. Paths are
 * treated as raw bytes throughout, so names that are not UTF-8 appear beside ordinary ones.
 */
#include <gtest/gtest.h>

#include <clocale>

#include <nlohmann/json.hpp>

#include <sstream>

#include "cli/FileList.h"
#include "cli/ProgressText.h"
#include "cli/RunReport.h"
#include "cli/ShapeList.h"
#include "cli/TextEncoding.h"

namespace trimora::cli {
namespace {

// A shape is given by its chain of embeddings, its place and its id. A numeric place reads "slide
// 2", a named one is used as it is, and an empty one becomes "outside the slides". The chain {1,
// 2} is joined as "1 > 2", from the outside in.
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

// Chains compare element by element, with a shorter one first: {}, {1}, {1, 1}, {2}. Within a
// presentation slides sort as numbers, so 9 comes before 10, then master, notes, handout and the
// empty place, which is not alphabetical order. Shapes in the same place go by id, 6 before 8.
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
    // Widths are terminal columns, as a UTF-8 locale gives them: a wide
    // (East Asian) character takes two, an accented letter one.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    // The old locale name was copied into a string first, because this call may overwrite the text
    // that the earlier pointer led to.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    struct Case {
        std::string path;
        uint64_t done, total, size;
        int width;
        std::string expected;
    };
    const std::string wide = "\xe8\xb3\x87\xe6\x96\x99";  // two wide characters
    // Percentages round down and stop at 100, so 7 of 5 gives 100% and UINT64_MAX - 1 of
    // UINT64_MAX gives 99%, a case where multiplying by 100 first would overflow. A total of 0
    // gives 0%. Long paths lose their start, not their end: at width 17, "...deck.ppt" takes 11
    // columns and ": 50%" takes 5, 16 in all.
    const Case cases[] = {
        {"deck.ppt", 45, 100, 120 << 20, 80, "deck.ppt: 45% of 120.0 MiB"},
        {"deck.ppt", 0, 0, 0, 80, "deck.ppt: 0%"},
        {"deck.ppt", 7, 5, 999, 80, "deck.ppt: 100% of 999 bytes"},
        {"deck.ppt", UINT64_MAX - 1, UINT64_MAX, 1536, 80, "deck.ppt: 99% of 1.5 KiB"},
        {"a/long/path/deck.ppt", 1, 2, 0, 17, "...deck.ppt: 50%"},
        {"deck\nname\t.ppt", 1, 2, 0, 80, "deck?name?.ppt: 50%"},
        // A cut never splits a character; an accented letter is one column.
        {"d\xc3\xa9\xc3\xa9\xc3\xa9.ppt", 1, 2, 0, 14, "d\xc3\xa9\xc3\xa9\xc3\xa9.ppt: 50%"},
        {"xd\xc3\xa9\xc3\xa9\xc3\xa9.ppt", 1, 2, 0, 14, "...\xc3\xa9.ppt: 50%"},
        // Wide characters count two columns, and one that would not fit whole is left out.
        {wide + ".ppt", 1, 2, 0, 14, wide + ".ppt: 50%"},
        {"a" + wide + ".ppt", 1, 2, 0, 14, "....ppt: 50%"},
        {"ab" + wide + ".ppt", 1, 2, 0, 15, "..." + wide.substr(3) + ".ppt: 50%"},
        {"deck.ppt", 1, 2, 0, 4, "..."},
        {"deck.ppt", 1, 2, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string text = progressText(c.path, c.done, c.total, c.size, c.width);
        EXPECT_EQ(text, c.expected) << c.path << " width " << c.width;
        // The text must stay at least one column short of the width. At width 0 the limit becomes
        // 1, which the empty text meets with its 0 columns.
        EXPECT_LT(static_cast<int>(displayColumns(text)), std::max(c.width, 1));
    }
    // The two characters take 6 bytes but 4 columns, so a count of bytes would fail here.
    EXPECT_EQ(displayColumns(wide), 4U);
    EXPECT_EQ(displayColumns("d\xc3\xa9"), 2U);
    // The locale belongs to the process, so leaving it changed would affect tests that run later.
    std::setlocale(LC_CTYPE, before.c_str());
}

// The unit changes exactly at 1024. UINT64_MAX is just under 16 EiB and reads 16.0 because one
// decimal is rounded.
TEST(SizeText, PicksTheLargestUnitBelow1024) {
    EXPECT_EQ(sizeText(0), "0 bytes");
    EXPECT_EQ(sizeText(1023), "1023 bytes");
    EXPECT_EQ(sizeText(1024), "1.0 KiB");
    EXPECT_EQ(sizeText(5ull << 30), "5.0 GiB");
    EXPECT_EQ(sizeText(UINT64_MAX), "16.0 EiB");
}

TEST(ReadFileList, SplitsAtNewlinesOrNulBytesAndSkipsEmptyNames) {
    // The literal holds NUL bytes, so its length comes from sizeof less the final terminator.
    // Building the string from the pointer alone would stop after "new\nline.ppt".
    static constexpr char NUL_LIST[] = "new\nline.ppt\0 lead.ppt\0\0last";
    const std::string nulList(NUL_LIST, sizeof NUL_LIST - 1);
    struct Case {
        std::string text;
        bool nul;
        std::vector<std::string> expected;
    };
    // Only the separator ends a name: spaces, tabs, carriage returns and bytes that are not UTF-8
    // stay part of it. A last name without a separator still counts.
    const Case cases[] = {
        {"a.ppt\nb c.ppt\n", false, {"a.ppt", "b c.ppt"}},
        {"a.ppt\n\n\nlast.ppt", false, {"a.ppt", "last.ppt"}},
        {"", false, {}},
        {"win.ppt\r\n", false, {"win.ppt\r"}},
        {" lead.ppt\ntrail.ppt \n\tboth\xff.ppt\r", false, {" lead.ppt", "trail.ppt ", "\tboth\xff.ppt\r"}},
        {nulList, true, {"new\nline.ppt", " lead.ppt", "last"}},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        // The list starts with one path to show that the names read are added after those already
        // there.
        std::vector<std::string> paths{"given.ppt"};
        std::string error;
        EXPECT_TRUE(readFileList(in, c.nul, paths, error)) << error;
        std::vector<std::string> expected{"given.ppt"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(paths, expected);
    }
}

TEST(ReadFileList, RefusesANulByteInANewlineList) {
    // The length 14 is given because of the NUL byte: 6 bytes for the first line and 8 for the
    // second.
    std::istringstream in(std::string("a.ppt\nb\0c.ppt\n", 14));
    std::vector<std::string> paths;
    std::string error;
    EXPECT_FALSE(readFileList(in, false, paths, error));
    // Even a.ppt from the valid first line is not added when the list is refused.
    EXPECT_EQ(paths, std::vector<std::string>{});
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(IsUtf8, AcceptsWellFormedSequencesOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain deck.ppt", true},
        {"d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x93\x8A.ppt", true},  // 2, 3 and 4 bytes
        {"\xEF\xBF\xBD", true},                                         // U+FFFD itself
        {"\xF4\x8F\xBF\xBF", true},                                     // U+10FFFF
        {"\xFF.ppt", false},                                             // never a lead byte
        {"caf\xE9.ppt", false},                                          // Latin-1
        {"\x80", false},                                                 // stray continuation
        {"\xC3", false},                                                 // cut short at the end
        {"\xE2\x82.ppt", false},                                         // cut short inside
        {"\xC0\xAF", false},                                             // overlong '/'
        {"\xE0\x80\xAF", false},                                         // overlong, 3 bytes
        {"\xF0\x80\x80\xAF", false},                                     // overlong, 4 bytes
        {"\xED\xA0\x80", false},                                         // a surrogate
        {"\xF4\x90\x80\x80", false},                                     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isUtf8(text), expected) << testing::PrintToString(text);
        // Exactly what JSON output would have to replace.
        const std::string dumped =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The dump replaces malformed bytes with U+FFFD, so the text survives the round trip only
        // if it was well formed. A U+FFFD that was in the text from the start comes back unchanged
        // and counts as valid.
        EXPECT_EQ(nlohmann::json::parse(dumped).get<std::string>() == text, expected)
            << testing::PrintToString(text);
    }
}

// One leftover byte gives two characters and "==", two give three characters and "=". The bytes 00
// FF FE split into the six-bit values 0, 15, 63 and 62, which are "AP/+" and so cover both symbols
// of the alphabet.
TEST(ToBase64, PadsEachLengthAndKeepsEveryByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
        {"a \xFF.ppt\r", "YSD/LnBwdA0="},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(toBase64(bytes), expected);
    }
}

TEST(JsonLine, AddsTheExactBytesOfAPathOrBackupThatIsNotUtf8) {
    RepairResult repaired;
    repaired.kind = RepairResult::Kind::Repaired;
    // A lone E9 byte is not UTF-8, so the readable field shows U+FFFD in its place and the field
    // with the bytes is needed to find the file again.
    repaired.path = "dir/caf\xE9.ppt";
    repaired.backupPath = "dir/caf\xE9 (Backup).ppt";
    const auto object = nlohmann::json::parse(jsonLine(repaired));
    EXPECT_EQ(object["path"], "dir/caf\xEF\xBF\xBD.ppt");
    EXPECT_EQ(object["path_bytes"], toBase64(repaired.path));
    EXPECT_EQ(object["backup"], "dir/caf\xEF\xBF\xBD (Backup).ppt");
    EXPECT_EQ(object["backup_bytes"], toBase64(*repaired.backupPath));

    RepairResult readable;
    readable.kind = RepairResult::Kind::NothingToFix;
    // The leading space and the final carriage return are odd but valid UTF-8, so the path alone
    // is exact and no field with bytes is added.
    readable.path = " d\xC3\xA9j\xC3\xA0.ppt\r";
    const auto plain = nlohmann::json::parse(jsonLine(readable));
    EXPECT_EQ(plain["path"], readable.path);
    EXPECT_FALSE(plain.contains("path_bytes"));
    EXPECT_TRUE(plain["backup"].is_null());
    EXPECT_FALSE(plain.contains("backup_bytes"));

    // This overload takes a path and a message instead of a result. The single byte FF encodes as
    // "/w==".
    const auto early = nlohmann::json::parse(jsonLine(std::string("\xFF"), "cannot search the folder"));
    EXPECT_EQ(early["path_bytes"], "/w==");
}

}  // namespace
}  // namespace trimora::cli
