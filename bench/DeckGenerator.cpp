#include "DeckGenerator.h"

#include "support/PptBuilder.h"

namespace trimora::bench {

namespace {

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

}  // namespace

int generateLargeDeck(const std::string& path, uint32_t mebibytes) {
    const size_t unit = static_cast<size_t>(mebibytes) * 1024 * 1024 / 10;  // a tenth of the deck
    // Inner level: one tenth each; middle level: one tenth plus its inner deck.
    test::DeckContents inner;
    inner.flattened = 1;
    inner.plain = 2;
    inner.streams = {{"Pictures", noise(unit, 1)}};
    test::Bytes innerBytes = test::deckBytes(inner);

    int flattened = 0;
    test::DeckContents top;
    top.flattened = 3;
    top.withPicture = 1;
    top.plain = 20;
    flattened += 3;
    for (int i = 0; i < 4; ++i) {
        test::DeckContents middle;
        middle.flattened = 2;
        middle.plain = 5;
        middle.embedded = {innerBytes};
        middle.streams = {{"Pictures", noise(unit, 10 + static_cast<uint64_t>(i))}};
        top.embedded.push_back(test::deckBytes(middle));
        flattened += 2 + 1;
    }
    top.streams = {{"Pictures", noise(2 * unit, 99)}};
    test::deck(top).write(path);
    return flattened;
}

}  // namespace trimora::bench
