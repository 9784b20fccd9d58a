#include <gtest/gtest.h>

#include "files/PathText.h"

namespace trimora {
namespace {

struct TrimCase {
    const char* text;
    const char* expected;
};

TEST(TrimWhiteSpace, RemovesWideWhiteSpaceAtBothEndsOnly) {
    const TrimCase cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  /decks/q3.ppt\t\n", "/decks/q3.ppt"},
        {"/decks/my deck.ppt", "/decks/my deck.ppt"},  // inner blanks stay
        {"\xE3\x80\x80/a.ppt\xE2\x80\x83", "/a.ppt"},  // ideographic space, em space
        {"\xE2\x80\xA8/a.ppt\xE1\x9A\x80", "/a.ppt"},  // line separator, ogham space mark
        {"\xC2\xA0/a.ppt\xC2\xA0", "\xC2\xA0/a.ppt\xC2\xA0"},  // no-break space is not white space
        {"/a.ppt\xE2\x80\x87", "/a.ppt\xE2\x80\x87"},          // figure space (no-break) neither
        {"/a.ppt\xE2\x80\xAF", "/a.ppt\xE2\x80\xAF"},          // narrow no-break space neither
        {"  /d\xC3\xA9j\xC3\xA0.ppt ", "/d\xC3\xA9j\xC3\xA0.ppt"},
        {" \x80/a.ppt\xE3\x80 ", "\x80/a.ppt\xE3\x80"},        // malformed bytes are kept
        {"\xE3\x80\x80", ""},
    };
    for (const TrimCase& c : cases) {
        EXPECT_EQ(trimWhiteSpace(c.text), c.expected) << "input: " << c.text;
    }
}

TEST(FileNamePart, IsThePartAfterTheLastSlash) {
    EXPECT_EQ(fileNamePart("/decks/q3.ppt"), "q3.ppt");
    EXPECT_EQ(fileNamePart("q3.ppt"), "q3.ppt");
    EXPECT_EQ(fileNamePart("/work.old/deck (Backup)"), "deck (Backup)");
    EXPECT_EQ(fileNamePart("/folder/"), "");
}

}  // namespace
}  // namespace trimora
