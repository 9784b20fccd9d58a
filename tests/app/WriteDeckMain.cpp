// Writes decks for the scripted tests:
//   write_deck <path> <flattened shapes>   a small deck
//   write_deck --large <MiB> <path>        a large deck with nested presentations
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "DeckGenerator.h"
#include "support/PptBuilder.h"

int main(int argc, char** argv)
{
    const bool large = argc == 4 && std::strcmp(argv[1], "--large") == 0;
    if (argc != 3 && !large) {
        std::fprintf(stderr, "usage: %s <path> <flattened shapes>\n       %s --large <MiB> <path>\n", argv[0], argv[0]);
        return 2;
    }
    try {
        if (large) {
            trimora::bench::generateDeck(argv[3], trimora::bench::DeckKind::EveryLevel,
                                         static_cast<uint32_t>(std::atoi(argv[2])));
            return 0;
        }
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
