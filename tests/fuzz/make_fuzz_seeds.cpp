// Writes the decks that seed the fuzzers when the shared corpus is absent
// (and beside it otherwise): small, and between them reaching every part of
// a repair, from nested presentations to incremental saves.

#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "support/PptBuilder.h"

using namespace trimora::test;

namespace {

DeckContents flattened(int count) {
    DeckContents contents;
    contents.flattened = count;
    return contents;
}

// An embedded compound file that is not a presentation.
Bytes otherDocument() {
    PptFile file;
    file.withCurrentUser = false;
    file.streams = {{"Contents", Bytes(300, 0x2A)}};
    return file.bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::vector<std::pair<const char*, std::function<Bytes()>>> seeds = {
        {"flat.ppt",
         [] {
             DeckContents contents = flattened(3);
             contents.withPicture = 1;
             contents.plain = 2;
             return deckBytes(contents);
         }},
        {"clean.ppt",
         [] {
             DeckContents contents;
             contents.withPicture = 2;
             contents.plain = 1;
             return deckBytes(contents);
         }},
        {"nested.ppt",
         [] {
             DeckContents contents = flattened(1);
             contents.embedded = {deckBytes(flattened(2))};
             return deckBytes(contents);
         }},
        {"two-levels.ppt",
         [] {
             DeckContents middle = flattened(1);
             middle.embedded = {deckBytes(flattened(1))};
             DeckContents contents = flattened(1);
             contents.embedded = {deckBytes(middle), otherDocument()};
             return deckBytes(contents);
         }},
        {"stored-and-shared.ppt",
         [] {
             DeckContents contents = flattened(1);
             contents.embedded = {deckBytes(flattened(1))};
             contents.rawStorages = {exOleObjStg(deckBytes(flattened(1)), false)};
             contents.shareFirstStorage = true;
             return deckBytes(contents);
         }},
        {"incremental.ppt",
         [] {
             DeckContents contents = flattened(2);
             contents.extraEdits = 2;
             contents.streams = {{"\x05SummaryInformation", Bytes(64, 0)}};
             return deckBytes(contents);
         }},
        {"encrypted.ppt",
         [] {
             DeckContents contents = flattened(1);
             contents.headerToken = TOKEN_ENCRYPTED;
             return deckBytes(contents);
         }},
        {"not-a-deck.ppt", [] { return otherDocument(); }},
    };
    try {
        std::filesystem::create_directories(folder);
        for (const auto& [name, make] : seeds) {
            writeFileBytes(folder + "/" + name, make());
        }
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
