#include <gtest/gtest.h>

#include "app/TypedPath.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

// The path box trims only a text that names no file as it stands.
TEST(PathToRepair, KeepsATextThatNamesAFileAndTrimsOnlyOneThatDoesNot)
{
    test::ScratchDir scratch;
    for (const char* name : {"Q3.ppt", " Q3.ppt", "Q3.ppt ", "Q4.ppt\r"}) {
        test::writeFileBytes(scratch.file(name), test::Bytes{'p'});
    }
    const std::string folder = scratch.path() + "/";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {folder + " Q3.ppt", folder + " Q3.ppt"},      // names a file: exact
        {folder + "Q3.ppt ", folder + "Q3.ppt "},
        {folder + "Q4.ppt\r", folder + "Q4.ppt\r"},
        {" " + folder + "Q3.ppt\t", folder + "Q3.ppt"},  // names none: trimmed
        {folder + "Q3.ppt\r\n", folder + "Q3.ppt"},    // a pasted line end
        {"  missing.ppt ", "missing.ppt"},
        {" \t ", ""},                                   // blank: asks for a file
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pathToRepair(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace trimora
