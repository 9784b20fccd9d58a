// Writes the presentations the command-line tests work on into one folder.

#include <exception>
#include <iostream>
#include <string>

#include "support/PptBuilder.h"

using namespace trimora::test;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    try {
        DeckContents flat3;
        flat3.flattened = 3;
        flat3.withPicture = 1;
        flat3.plain = 2;
        deck(flat3).write(folder + "/flat3.ppt");

        // 2 flattened shapes outside, 2 in an embedded deck: 4 in all.
        DeckContents inner;
        inner.flattened = 2;
        DeckContents nested;
        nested.flattened = 2;
        nested.embedded = {deckBytes(inner)};
        deck(nested).write(folder + "/nested.ppt");

        DeckContents clean;
        clean.withPicture = 2;
        clean.plain = 1;
        deck(clean).write(folder + "/clean.ppt");

        DeckContents encrypted;
        encrypted.flattened = 1;
        encrypted.headerToken = TOKEN_ENCRYPTED;
        deck(encrypted).write(folder + "/encrypted.ppt");

        writeFileBytes(folder + "/broken.ppt", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'e', 'c', 'k', '\n'});
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
