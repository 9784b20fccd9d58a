#include <gtest/gtest.h>

#include "repair/RepairSupport.h"

namespace trimora::test {
namespace {

// The name fields of a compound file's directory entries, read from its raw
// bytes (entries lie on 128-byte boundaries after the 512-byte header):
// an independent look at the names a writer wrote.
std::vector<std::u16string> rawEntryNames(const Bytes& file) {
    std::vector<std::u16string> names;
    for (size_t at = 512; at + 128 <= file.size(); at += 128) {
        const uint8_t* e = file.data() + at;
        const uint16_t length = static_cast<uint16_t>(e[0x40] | (e[0x41] << 8));
        if ((e[0x42] != 1 && e[0x42] != 2) || length < 2 || length > 64 || length % 2 != 0) continue;
        std::u16string name;
        for (size_t i = 0; i + 1 < length / 2u; ++i) name.push_back(static_cast<char16_t>(e[2 * i] | (e[2 * i + 1] << 8)));
        if (e[length - 2] == 0 && e[length - 1] == 0) names.push_back(name);
    }
    return names;
}

// Found by fuzzing: a root stream whose entry claims a 64-byte name with no
// terminator at its end, the text "\x01CompObj" followed by zeros. Its name
// is the text before the first NUL; the repair keeps it under exactly that
// name, never under an empty one.
TEST(ElementNames, AStreamWhoseNameFieldRunsOnKeepsTheTextBeforeItsFirstNul) {
    ScratchDir scratch;
    const std::string input = scratch.file("names.ppt");
    DeckContents contents;
    contents.flattened = 1;
    contents.streams = {{"\x01" "CompObj", Bytes(76, 0x5A)}};
    deck(contents).write(input);
    std::array<uint8_t, 64> field{};
    const std::string text = "\x01" "CompObj";
    for (size_t i = 0; i < text.size(); ++i) field[2 * i] = static_cast<uint8_t>(text[i]);
    const uint8_t tail[] = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(tail), std::end(tail), field.end() - 6);
    rewriteEntryName(input, text, field, 64);

    const std::string output = scratch.file("out.ppt");
    const Outcome outcome = runFix(input, output);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    const std::vector<std::u16string> names = rawEntryNames(readFileBytes(output));
    EXPECT_EQ(std::count(names.begin(), names.end(), u"\x01" u"CompObj"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), u""), 0);
    const CompoundEntry tree = readCompoundTree(output);
    ASSERT_NE(tree.child(text), nullptr);
    EXPECT_EQ(tree.child(text)->data, Bytes(76, 0x5A));
}

// Names the format does not allow make the file damaged: it is refused as
// such, whether it is the user's file or one embedded in it.
TEST(ElementNames, NamesTheFormatDoesNotAllowAreDamage) {
    const std::string damaged = "General exception [HRESULT(80030109)";
    struct Case {
        const char* name;
        std::array<uint8_t, 64> field;
        uint16_t length;
    };
    auto units = [](const std::u16string& text) {
        std::array<uint8_t, 64> field{};
        for (size_t i = 0; i < text.size() && 2 * i + 1 < field.size(); ++i) {
            field[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
            field[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
        }
        return field;
    };
    const std::vector<Case> cases = {
        {"empty", units(u""), 2},
        {"no terminator", units(std::u16string(32, u'N')), 64},
        {"odd length", units(u"Notes"), 11},
        {"length past the field", units(u"Notes"), 66},
        {"lone surrogate", units(u"\xD800x"), 6},
        {"a sibling's name in other case", units(u"CURRENT USER"), 26},
    };
    for (const bool nested : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (nested ? ", embedded" : ""));
            ScratchDir scratch;
            DeckContents inner;
            inner.flattened = 1;
            inner.streams = {{"Notes", Bytes(40, 1)}};
            std::string target = scratch.file("inner.ppt");
            deck(inner).write(target);
            rewriteEntryName(target, "Notes", c.field, c.length);
            const std::string input = scratch.file("deck.ppt");
            if (nested) {
                DeckContents outer;
                outer.flattened = 1;
                outer.embedded = {readFileBytes(target)};
                deck(outer).write(input);
            } else {
                writeFileBytes(input, readFileBytes(target));
            }
            const Bytes original = readFileBytes(input);
            const Outcome outcome = runFix(input, scratch.file("out.ppt"));
            if (nested) {
                // The embedded presentation is written back as it was read.
                EXPECT_EQ(outcome.message, "Successfully fixed 1 flattened embedded objects.");
            } else {
                EXPECT_EQ(outcome.code, 2);
                EXPECT_EQ(outcome.message.rfind(damaged, 0), 0u) << outcome.message;
            }
            EXPECT_EQ(readFileBytes(input), original);
            EXPECT_TRUE(scratch.temporaryFiles().empty());
        }
    }
}

}  // namespace
}  // namespace trimora::test
