// Writes a small deck for the scripted tests: write_deck <path> <flattened shapes>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/PptBuilder.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <path> <flattened shapes>\n", argv[0]);
        return 2;
    }
    try {
        trimora::test::DeckContents contents;
        contents.flattened = std::atoi(argv[2]);
        contents.withPicture = 1;
        contents.plain = 2;
        trimora::test::deck(contents).write(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
