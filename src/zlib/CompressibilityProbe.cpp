#include "zlib/CompressibilityProbe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>

namespace trimora {

namespace {

// 32 KiB of positions: small enough to stay in the first-level cache.
constexpr int HASH_BITS = 13;
constexpr uint32_t HASH_FACTOR = 2654435761u;
constexpr size_t WINDOW = 32 * 1024;
constexpr size_t MIN_MATCH = 4;
constexpr size_t MAX_MATCH = 258;
// The quick look searches from one position in eight; it misses repeats
// shorter than that in proportion, so what it finds weighs four times.
constexpr size_t SAMPLE_STRIDE = 8;
constexpr uint64_t SAMPLED_WEIGHT = 4;
// The quick look's samples: this many stretches of this length, spread
// evenly, so that no stretch of more than about 1.5 KiB goes unseen.
constexpr size_t SAMPLES = 64;
constexpr size_t SAMPLE_LENGTH = 512;
// The sum of the squared counts of a sample's byte values: about
// L + L * L / 256 for random bytes (standard deviation near 122 for 512),
// and far above for text, tables or pictures that deflate can shrink. A
// sample this much above random, text in a quarter of it say, makes the
// whole block worth the close look.
constexpr double SKEWED_SAMPLE_FACTOR = 1.4;
constexpr uint64_t SKEWED_SAMPLE_SQUARES = static_cast<uint64_t>(
    SKEWED_SAMPLE_FACTOR * (SAMPLE_LENGTH + static_cast<double>(SAMPLE_LENGTH) * SAMPLE_LENGTH / 256));
// Anchors: two byte values that random data holds once in 128 bytes, so a
// repeat of a few hundred bytes almost surely contains one.
constexpr uint8_t ANCHOR_VALUES[] = {0x5A, 0xC3};
constexpr int ANCHOR_HASH_BITS = 12;

// What a deflate match costs at most: length and distance codes with their
// extra bits. A repeat of L bytes saves about 8 * L minus this.
constexpr uint64_t MATCH_COST_BITS = 24;

uint32_t load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::array<uint32_t, 256> histogram(const uint8_t* data, size_t size) {
    // Four tables, so that runs of one byte value do not wait on one counter.
    std::array<std::array<uint32_t, 256>, 4> counts{};
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < size; ++i) {
        ++counts[0][data[i]];
    }
    for (size_t symbol = 0; symbol < 256; ++symbol) {
        counts[0][symbol] += counts[1][symbol] + counts[2][symbol] + counts[3][symbol];
    }
    return counts[0];
}

// Bits that an optimal prefix code for these counts needs.
uint64_t huffmanBits(const std::array<uint32_t, 256>& counts) {
    // When every value occurs and the two rarest together are at least as
    // common as the commonest, a code of 8 bits each is optimal: the usual
    // case of pictures, settled without building the code.
    uint64_t total = 0;
    uint32_t rarest = UINT32_MAX;
    uint32_t nextRarest = UINT32_MAX;
    uint32_t commonest = 0;
    for (const uint32_t count : counts) {
        total += count;
        commonest = std::max(commonest, count);
        if (count < rarest) {
            nextRarest = rarest;
            rarest = count;
        } else if (count < nextRarest) {
            nextRarest = count;
        }
    }
    if (rarest > 0 && uint64_t{rarest} + nextRarest >= commonest) {
        return 8 * total;
    }
    using Node = std::pair<uint64_t, int>;  // weight, index
    std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
    std::vector<int> parent;
    parent.reserve(511);
    for (size_t symbol = 0; symbol < 256; ++symbol) {
        parent.push_back(-1);
        if (counts[symbol] > 0) {
            queue.emplace(counts[symbol], static_cast<int>(symbol));
        }
    }
    if (queue.size() < 2) {
        return queue.empty() ? 0 : queue.top().first;  // one symbol still needs a bit each
    }
    while (queue.size() > 1) {
        const Node a = queue.top();
        queue.pop();
        const Node b = queue.top();
        queue.pop();
        const int joined = static_cast<int>(parent.size());
        parent.push_back(-1);
        parent[static_cast<size_t>(a.second)] = joined;
        parent[static_cast<size_t>(b.second)] = joined;
        queue.emplace(a.first + b.first, joined);
    }
    uint64_t bits = 0;
    for (size_t symbol = 0; symbol < 256; ++symbol) {
        if (counts[symbol] == 0) {
            continue;
        }
        uint64_t depth = 0;
        for (int node = parent[symbol]; node >= 0; node = parent[static_cast<size_t>(node)]) {
            ++depth;
        }
        bits += depth * counts[symbol];
    }
    return bits;
}

}  // namespace

CompressibilityProbe::CompressibilityProbe()
    : recentPosition(size_t{1} << HASH_BITS, 0), recentAnchor(size_t{1} << ANCHOR_HASH_BITS, 0) {}

bool CompressibilityProbe::isIncompressible(const uint8_t* data, size_t size) {
    if (size < MIN_SIZE || size > MAX_SIZE) {
        return false;
    }
    const auto budget = static_cast<uint64_t>(SAVING_LIMIT * 8.0 * static_cast<double>(size));
    if (size >= QUICK_LOOK_MIN_SIZE && quickLookSaving(data, size, budget) < budget) {
        return true;
    }
    return closeLookFindsNothing(data, size, budget);
}

uint64_t CompressibilityProbe::quickLookSaving(const uint8_t* data, size_t size, uint64_t enough) {
    std::array<uint32_t, 256> counts{};
    const size_t step = size / SAMPLES;
    for (size_t sample = 0; sample < SAMPLES; ++sample) {
        const std::array<uint32_t, 256> part = histogram(data + sample * step, SAMPLE_LENGTH);
        uint64_t squares = 0;
        for (size_t symbol = 0; symbol < 256; ++symbol) {
            counts[symbol] += part[symbol];
            squares += uint64_t{part[symbol]} * part[symbol];
        }
        if (squares > SKEWED_SAMPLE_SQUARES) {
            return enough;
        }
    }
    const uint64_t sampleBits = 8 * uint64_t{SAMPLES * SAMPLE_LENGTH};
    const uint64_t sampleSaving = sampleBits - std::min(sampleBits, huffmanBits(counts));
    const double scale = static_cast<double>(size) / static_cast<double>(SAMPLES * SAMPLE_LENGTH);
    auto saved = static_cast<uint64_t>(static_cast<double>(sampleSaving) * scale);
    if (saved >= enough) {
        return saved;
    }
    // Every anchor is looked up and entered; positions are those within
    // this block plus one, so zero means empty.
    std::fill(recentAnchor.begin(), recentAnchor.end(), 0);
    const size_t last = size - MIN_MATCH;
    for (const uint8_t anchor : ANCHOR_VALUES) {
        size_t covered = 0;
        for (const uint8_t* found = data; (found = static_cast<const uint8_t*>(std::memchr(
                                               found, anchor, last + 1 - static_cast<size_t>(found - data)))) != nullptr;
             ++found) {
            const size_t i = static_cast<size_t>(found - data);
            const uint32_t word = load32(found);
            uint32_t& slot = recentAnchor[(word * HASH_FACTOR) >> (32 - ANCHOR_HASH_BITS)];
            const size_t earlier = slot;
            slot = static_cast<uint32_t>(i + 1);
            if (earlier == 0 || i - (earlier - 1) > WINDOW || i < covered || load32(data + earlier - 1) != word) {
                continue;
            }
            size_t start = i;
            size_t from = earlier - 1;
            while (start > covered && from > 0 && data[from - 1] == data[start - 1]) {
                --start;
                --from;
            }
            size_t end = i + MIN_MATCH;
            while (end < size && data[end - start + from] == data[end]) {
                ++end;
            }
            // Deflate takes a long repeat as several matches of at most 258.
            const uint64_t length = end - start;
            const uint64_t matchBits = 8 * length;
            const uint64_t costBits = MATCH_COST_BITS * ((length + MAX_MATCH - 1) / MAX_MATCH);
            saved += matchBits > costBits ? matchBits - costBits : 0;
            if (saved >= enough) {
                return saved;
            }
            covered = end;
        }
    }
    return saved;
}

bool CompressibilityProbe::closeLookFindsNothing(const uint8_t* data, size_t size, uint64_t budget) {
    const uint64_t plainBits = 8 * static_cast<uint64_t>(size);
    const uint64_t huffmanSaving = plainBits - std::min(plainBits, huffmanBits(histogram(data, size)));
    if (huffmanSaving >= budget) {
        return false;
    }
    // A quick look first; only data that still seems hopeless after it is
    // stored at once, anything else gets a close look at every position.
    const uint64_t sampled = repeatSaving(data, size, SAMPLE_STRIDE, budget);
    if (huffmanSaving + SAMPLED_WEIGHT * sampled < budget) {
        return true;
    }
    return huffmanSaving + repeatSaving(data, size, 1, budget - huffmanSaving) < budget;
}

uint64_t CompressibilityProbe::repeatSaving(const uint8_t* data, size_t size, size_t stride, uint64_t enough) {
    // Entries carry a running position, so those left by earlier blocks fall
    // outside the window.
    if (nextBase > UINT32_MAX - size - WINDOW - 1) {
        std::fill(recentPosition.begin(), recentPosition.end(), 0);
        nextBase = 0;
    }
    const uint32_t base = nextBase + static_cast<uint32_t>(WINDOW) + 1;
    nextBase = base + static_cast<uint32_t>(size);
    uint32_t* const table = recentPosition.data();
    auto slotOf = [](uint32_t word) { return (word * HASH_FACTOR) >> (32 - HASH_BITS); };

    uint64_t saved = 0;
    size_t covered = 0;  // end of the last repeat found
    const size_t last = size - MIN_MATCH;  // where the last string starts
    for (size_t i = 0; i <= last;) {
        // Look up one position in `stride`; every position is entered, so a
        // repeat at least stride + 3 bytes long is always found.
        const uint32_t word = load32(data + i);
        const uint32_t distance = base + static_cast<uint32_t>(i) - table[slotOf(word)];
        // Without a branch: on data without repeats it would be a coin toss.
        const bool inWindow = distance - 1 < WINDOW && distance <= i;
        const size_t candidate = inWindow ? i - distance : i;
        const size_t groupEnd = std::min(i + stride, last + 1);
        if (inWindow & (load32(data + candidate) == word) & (i >= covered)) {
            size_t start = i;
            size_t from = candidate;
            while (start > covered && from > 0 && data[from - 1] == data[start - 1] &&
                   i + MIN_MATCH - start < MAX_MATCH) {
                --start;
                --from;
            }
            size_t length = i + MIN_MATCH - start;
            while (start + length < size && length < MAX_MATCH && data[from + length] == data[start + length]) {
                ++length;
            }
            const uint64_t matchBits = 8 * static_cast<uint64_t>(length);
            saved += matchBits > MATCH_COST_BITS ? matchBits - MATCH_COST_BITS : 0;
            if (saved >= enough) {
                return saved;
            }
            covered = start + length;
        }
        for (; i < groupEnd; ++i) {
            table[slotOf(load32(data + i))] = base + static_cast<uint32_t>(i);
        }
    }
    return saved;
}

}  // namespace trimora
