// libFuzzer harness for the inflated view: over any data, as a zlib stream
// or deflated here first, every read must give what a plain inflate gives,
// or the view must refuse the data with an IOException, never crash or hang.
// Run by scripts/fuzz.sh.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "errors/Exception.h"
#include "zlib/InflatedView.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The first eight bytes of an input steer the run: the form of the data, the limit, the view's
// settings and the reads. The rest is the data itself.
constexpr size_t CONTROL = 8;
constexpr size_t MAX_OUTPUT = 4 << 20;

// Aborting makes libFuzzer keep the input that broke the promise.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "inflated view: %s\n", what);
    std::abort();
}

// Compresses the data in pieces of flushEvery bytes, which must be at least 1 or the loop would
// not advance. Empty data still gets its one Z_FINISH call, because the end is tested after
// deflate.
Bytes deflated(const uint8_t* data, size_t size, int level, size_t flushEvery) {
    z_stream z{};
    deflateInit(&z, level);
    Bytes out(deflateBound(&z, size) + 64 + size / 16);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0;;) {
        const size_t n = std::min(flushEvery, size - at);
        z.next_in = const_cast<Bytef*>(data + at);
        z.avail_in = static_cast<uInt>(n);
        at += n;
        // A full flush aligns the output to a byte and forgets the history, so decoding can
        // restart there. Only the last piece ends the stream.
        deflate(&z, at == size ? Z_FINISH : Z_FULL_FLUSH);
        if (at == size) {
            break;
        }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What the view must hold: inflate until the limit, the end of the stream or
// of the data; false when zlib rejects the data before that.
bool referenceInflate(const Bytes& compressed, size_t limit, Bytes& out) {
    z_stream z{};
    inflateInit(&z);
    out.assign(limit, 0);
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(limit);
    int status = Z_OK;
    // Stops as soon as the output is full, so damage beyond the limit goes unseen and doesn't
    // count as a rejection. Empty data skips the loop and leaves Z_OK.
    while (z.avail_out > 0 && z.avail_in > 0 && status == Z_OK) {
        status = inflate(&z, Z_NO_FLUSH);
    }
    out.resize(limit - z.avail_out);
    inflateEnd(&z);
    // Z_BUF_ERROR with no input left means that the data was cut short, not corrupt: what was
    // decoded so far counts as acceptable.
    return status == Z_OK || status == Z_STREAM_END || (status == Z_BUF_ERROR && z.avail_in == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < CONTROL) {
        return 0;
    }
    const uint8_t* control = data;
    data += CONTROL;
    size -= CONTROL;
    size = std::min(size, MAX_OUTPUT / 4);
    // An even first byte passes the data on as it is; an odd one deflates it at level 0 to 9. A
    // third byte of 2 flushes every 195 bytes.
    const Bytes compressed =
        control[0] % 2 == 0 ? Bytes(data, data + size) : deflated(data, size, control[1] % 10, 1 + control[2] * 97u);
    // For 1000 data bytes the limit is 501 when the fourth byte is a multiple of four, otherwise
    // 16064. The short one often ends inside the stream, the long one often beyond it.
    const size_t limit = std::min<size_t>(MAX_OUTPUT, control[3] % 4 == 0 ? size / 2 + 1 : size * 16 + 64);

    Bytes expected;
    const bool acceptable = referenceInflate(compressed, limit, expected);
    trimora::InflatedViewLimits limits;
    // Adding 1 keeps these settings above zero, and their small ranges (chunkSize ends at 8161,
    // chunkCount at 3) make even short inputs cross their bounds.
    limits.minPointSpacing = 1 + control[4] * 64u;
    limits.maxPoints = 1 + control[5] % 16;
    limits.chunkSize = 1 + control[6] * 32u;
    limits.chunkCount = 1 + control[7] % 3;
    limits.workPerByte = 64;
    std::unique_ptr<trimora::InflatedView> view;
    try {
        view = std::make_unique<trimora::InflatedView>(std::make_shared<trimora::MemorySource>(compressed), limit, nullptr,
                                                       limits);
    } catch (const trimora::IOException&) {
        if (acceptable) {
            broken("refused data zlib accepts");
        }
        return 0;
    }
    // Bad data within the limit must be refused by the constructor already; the reads below have
    // no handler for IOException.
    if (!acceptable) {
        broken("accepted data zlib refuses");
    }
    if (view->size() != expected.size()) {
        broken("size differs from a plain inflate");
    }
    // Reads wherever the control bytes say, forward and back.
    uint32_t state = control[0] | control[2] << 8 | control[4] << 16 | control[6] << 24;
    Bytes got;
    for (int i = 0; i < 64; ++i) {
        // The sequence depends on the control bytes alone, so a failing input repeats the same
        // reads. Unsigned overflow simply wraps.
        state = state * 1103515245u + 12345u;
        // With 100 bytes expected, offsets run from 0 to 101, so reads at the end and just past it
        // are tried too.
        const uint64_t offset = expected.empty() ? state % 4 : (state >> 8) % (expected.size() + 2);
        const size_t count = 1 + (state >> 3) % (limits.chunkSize * 3);
        got.assign(count, 0);
        size_t n = 0;
        try {
            n = view->readAt(offset, got.data(), count);
        } catch (const trimora::InflatedViewTooCostly&) {
            // Giving up on a read as too costly is an allowed answer and ends the run without a
            // complaint.
            return 0;
        }
        // Of 100 bytes, a read of 30 at offset 90 must return 10, and one at 100 or later must
        // return 0.
        const size_t want = offset >= expected.size() ? 0 : std::min<size_t>(count, expected.size() - offset);
        // The count is compared first, so memcmp stays within both buffers; the clamp keeps the
        // pointer in range when the offset is past the end.
        if (n != want || std::memcmp(got.data(), expected.data() + std::min<size_t>(offset, expected.size()), n) != 0) {
            broken("read differs from a plain inflate");
        }
    }
    return 0;
}
