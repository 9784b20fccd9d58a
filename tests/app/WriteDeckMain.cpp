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
        trimora::test::DeckSpec spec;
        spec.flattened = std::atoi(argv[2]);
        spec.withPicture = 1;
        spec.plain = 2;
        trimora::test::deck(spec).write(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
