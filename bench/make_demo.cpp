// Writes a small demo deck with flattened embedded objects, one of them in an
// embedded presentation, so a new user can watch a real repair.
#include <cstdio>
#include <exception>

#include "support/PptBuilder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trimora-make-demo OUT.ppt\n");
        return 2;
    }
    try {
        trimora::test::DeckContents inner;
        inner.flattened = 1;
        inner.plain = 1;
        trimora::test::DeckContents demo;
        demo.flattened = 2;
        demo.withPicture = 1;
        demo.plain = 3;
        demo.embedded = {trimora::test::deckBytes(inner)};
        trimora::test::deck(demo).write(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trimora-make-demo: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
