#include "io/CompressibilityProbe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>

namespace trimora {

namespace {

constexpr int HASH_BITS = 15;
constexpr size_t WINDOW = 32 * 1024;
constexpr size_t MIN_MATCH = 4;
constexpr size_t MAX_MATCH = 258;
// What a deflate match costs at most: length and distance codes with their
// extra bits. A repeat of L bytes saves about 8 * L minus this.
constexpr uint64_t MATCH_COST_BITS = 24;

uint32_t load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::array<uint64_t, 256> histogram(const uint8_t* data, size_t size) {
    // Four tables, so that runs of one byte value do not wait on one counter.
    std::array<std::array<uint64_t, 256>, 4> counts{};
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
uint64_t huffmanBits(const std::array<uint64_t, 256>& counts) {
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
    if (size < MIN_SIZE) {
        return false;
    }
    const auto budget = static_cast<uint64_t>(SAVING_LIMIT * 8.0 * static_cast<double>(size));
    const uint64_t plainBits = 8 * static_cast<uint64_t>(size);
    uint64_t saved = plainBits - std::min(plainBits, huffmanBits(histogram(data, size)));
    if (saved >= budget) {
        return false;
    }
    // Greedy search for earlier occurrences of four-byte strings, one
    // candidate per hash. Entries left from earlier blocks are harmless: a
    // candidate counts only if its bytes in this block match.
    for (size_t i = 0; i + MIN_MATCH <= size;) {
        const uint32_t word = load32(data + i);
        const size_t slot = (word * 2654435761u) >> (32 - HASH_BITS);
        const size_t candidate = recentPosition[slot];
        recentPosition[slot] = static_cast<uint32_t>(i);
        if (candidate < i && i - candidate <= WINDOW && load32(data + candidate) == word) {
            size_t length = MIN_MATCH;
            while (i + length < size && length < MAX_MATCH && data[candidate + length] == data[i + length]) {
                ++length;
            }
            const uint64_t matchBits = 8 * static_cast<uint64_t>(length);
            saved += matchBits > MATCH_COST_BITS ? matchBits - MATCH_COST_BITS : 0;
            if (saved >= budget) {
                return false;
            }
            i += length;
        } else {
            ++i;
        }
    }
    return true;
}

}  // namespace trimora
