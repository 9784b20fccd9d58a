#include "DeckGenerator.h"

#include "support/PptBuilder.h"

namespace trimora::bench {

namespace {

// Picture data per presentation in shares of the deck: the top 8, each
// middle one 7, each inner one 6; three of each embedded kind make 47.
constexpr uint32_t TOP_SHARE = 8;
constexpr uint32_t MIDDLE_SHARE = 7;
constexpr uint32_t INNER_SHARE = 6;
constexpr uint32_t ALL_SHARES = TOP_SHARE + 3 * (MIDDLE_SHARE + INNER_SHARE);
constexpr int EMBEDDED_PER_LEVEL = 3;

// Bytes without pattern, as compressed pictures are: deflate cannot shrink them.
test::Bytes noise(size_t size, uint64_t seed) {
    test::Bytes data(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (size_t k = 0; k < 8 && i + k < size; ++k) data[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    return data;
}

// A presentation with a few slides' worth of shapes and its pictures.
test::DeckContents level(bool flattened, size_t pictureBytes, uint64_t seed) {
    test::DeckContents contents;
    contents.flattened = flattened ? 2 : 0;
    contents.flattenedOnSlide2 = flattened ? 1 : 0;
    contents.withPicture = 1;
    contents.plain = 12;
    contents.streams = {{"Pictures", noise(pictureBytes, seed)}};
    return contents;
}

}  // namespace

const char* deckKindName(DeckKind kind) {
    switch (kind) {
        case DeckKind::EveryLevel:
            return "every level";
        case DeckKind::TopOnly:
            return "top only";
        case DeckKind::Clean:
            return "clean";
    }
    return "?";
}

GeneratedDeck generateDeck(const std::string& path, DeckKind kind, uint32_t mebibytes) {
    const size_t share = static_cast<size_t>(mebibytes) * 1024 * 1024 / ALL_SHARES;
    const bool nestedFlattened = kind == DeckKind::EveryLevel;
    GeneratedDeck made;
    test::DeckContents top = level(kind != DeckKind::Clean, TOP_SHARE * share, 1);
    made.flattened += top.flattened + top.flattenedOnSlide2;
    for (int i = 0; i < EMBEDDED_PER_LEVEL; ++i) {
        const uint64_t seed = 10 + 2 * static_cast<uint64_t>(i);
        test::DeckContents inner = level(nestedFlattened, INNER_SHARE * share, seed);
        test::DeckContents middle = level(nestedFlattened, MIDDLE_SHARE * share, seed + 1);
        made.flattened += inner.flattened + inner.flattenedOnSlide2 + middle.flattened + middle.flattenedOnSlide2;
        middle.embedded = {test::deckBytes(inner)};
        top.embedded.push_back(test::deckBytes(middle));
        made.presentations += 2;
    }
    test::deck(top).write(path);
    return made;
}

}  // namespace trimora::bench
