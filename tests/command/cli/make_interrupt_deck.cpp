// Writes the deck the interrupted-repair test kills the command-line tool on:
// flattened shapes outside and in an embedded deck, and a large extra stream
// so that the repair and each copy take long enough to be cut short.

#include <exception>
#include <iostream>
#include <string>

#include "support/PptBuilder.h"

using namespace trimora::test;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FILE\n";
        return 2;
    }
    try {
        DeckContents inner;
        inner.flattened = 2;
        DeckContents contents;
        contents.flattened = 3;
        contents.withPicture = 1;
        // Saved incrementally: the repair compacts the document, so whatever
        // follows it moves and every part of the file changes.
        contents.plain = 40;
        contents.extraEdits = 3;
        contents.embedded = {deckBytes(inner)};
        Bytes filler(12 * 1024 * 1024);
        uint32_t state = 12345;
        for (uint8_t& byte : filler) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(state >> 24);
        }
        contents.streams = {{"Filler", filler}};
        deck(contents).write(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
