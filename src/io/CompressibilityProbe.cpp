#include "io/CompressibilityProbe.h"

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

CompressibilityProbe::CompressibilityProbe() : recentPosition(size_t{1} << HASH_BITS, 0) {}

bool CompressibilityProbe::isIncompressible(const uint8_t* data, size_t size) {
    if (size < MIN_SIZE || size > MAX_SIZE) {
        return false;
    }
    const auto budget = static_cast<uint64_t>(SAVING_LIMIT * 8.0 * static_cast<double>(size));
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
