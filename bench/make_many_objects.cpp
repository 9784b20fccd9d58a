// Writes a deck with many small embedded presentations, for the measure of
// what a repair keeps per embedded object (bench/many-objects.sh).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/PptBuilder.h"

int main(int argc, char** argv) {
    // Stays empty when the argument count is wrong, so argv[3] is read only if it exists.
    const std::string kind = argc == 4 ? argv[3] : "";
    if (argc != 4 || (kind != "flattened" && kind != "clean")) {
        std::fprintf(stderr, "usage: trimora-make-many-objects OUT.ppt COUNT flattened|clean\n");
        return 2;
    }
    try {
        const int count = std::atoi(argv[2]);
        trimora::test::DeckContents inner;
        inner.flattened = kind == "flattened" ? 1 : 0;
        inner.withPicture = 1;
        inner.plain = 2;
        trimora::test::DeckContents outer;
        // The outer deck follows the same choice, so "clean" has no flattened shapes at any level.
        outer.flattened = inner.flattened;
        outer.plain = 1;
        // The embedded presentation is built once and repeated, so all copies are identical. A
        // negative COUNT, or one that is not a number, gives none.
        outer.embedded.assign(static_cast<size_t>(count < 0 ? 0 : count), trimora::test::deckBytes(inner));
        trimora::test::deck(outer).write(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trimora-make-many-objects: %s\n", e.what());
        return 1;
    }
    return 0;
}
