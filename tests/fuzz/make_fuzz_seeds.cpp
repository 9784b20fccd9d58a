// Writes the decks that seed the fuzzers when the shared corpus is absent
// (and beside it otherwise): small, and between them reaching every part of
// a repair, from nested presentations to incremental saves.

#include <algorithm>
#include <array>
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

// Starting point for most seeds: callers change further fields before building the deck, and the
// rest keep their defaults.
DeckContents flattened(int count) {
    DeckContents contents;
    contents.flattened = count;
    return contents;
}

// An embedded compound file that is not a presentation.
Bytes otherDocument() {
    // Besides serving as a seed of its own, this is embedded in two-levels.ppt, where a repair
    // meets it next to a real presentation.
    PptFile file;
    file.withCurrentUser = false;
    file.streams = {{"Contents", Bytes(300, 0x2A)}};
    return file.bytes();
}

// A root stream whose entry claims a 64-byte name: "\x01CompObj", zeros,
// and no terminator at the end of the field. Found by fuzzing: once copied
// under an empty name.
Bytes nameRunningOn(const std::string& scratchPath) {
    DeckContents contents = flattened(1);
    // The literal is split because C is a hexadecimal digit and would otherwise be read as part of
    // the \x01 escape.
    const std::string name = "\x01" "CompObj";
    contents.streams = {{name, Bytes(76, 0x5A)}};
    deck(contents).write(scratchPath);
    std::array<uint8_t, 64> field{};
    // Directory names are UTF-16 little-endian: each character takes an even byte and the odd one
    // stays zero. The eight characters fill bytes 0 to 15.
    for (size_t i = 0; i < name.size(); ++i) field[2 * i] = static_cast<uint8_t>(name[i]);
    const uint8_t tail[] = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    // Lands on bytes 58 to 63, so the last two bytes, where a terminator would stand, are not
    // zero.
    std::copy(std::begin(tail), std::end(tail), field.end() - 6);
    trimora::rewriteEntryName(scratchPath, name, field, 64);
    // The entry is patched in a file on disk, so the result is read back before that file goes.
    // Removing it keeps the scratch copy from staying among the seeds.
    Bytes bytes = readFileBytes(scratchPath);
    std::filesystem::remove(scratchPath);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    // Each seed is a function, not finished bytes, so nothing is built until the loop below calls
    // it. A builder that throws is then caught there, and the last one finds the folder it writes
    // its scratch file to already created.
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
             // One flattened shape outside and two inside, so the counts of the two levels differ.
             DeckContents contents = flattened(1);
             contents.embedded = {deckBytes(flattened(2))};
             return deckBytes(contents);
         }},
        {"two-levels.ppt",
         [] {
             // Built from the inside out, since a deck needs the finished bytes of what it embeds.
             // The result is three presentations deep, with one flattened shape in each.
             DeckContents middle = flattened(1);
             middle.embedded = {deckBytes(flattened(1))};
             DeckContents contents = flattened(1);
             contents.embedded = {deckBytes(middle), otherDocument()};
             return deckBytes(contents);
         }},
        {"stored-and-shared.ppt",
         [] {
             // Carries one presentation through embedded and another as a ready-made storage
             // record.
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
             // StorageFuzzer opens a stream of this name, so this seed gives it one to read.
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
        {"name-runs-on.ppt", [&folder] { return nameRunningOn(folder + "/name-runs-on.tmp"); }},
    };
    try {
        // Must come first, as the seeds are written into this folder. A folder that already exists
        // is no error.
        std::filesystem::create_directories(folder);
        // Seeds are built and written one at a time: when one fails, those before it stay in the
        // folder and the exit code is 1.
        for (const auto& [name, make] : seeds) {
            writeFileBytes(folder + "/" + name, make());
        }
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
