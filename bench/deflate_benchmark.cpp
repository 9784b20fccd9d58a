// Compression of embedded presentations: zlib's default level on one thread
// against the parallel deflater, on data like a deck full of pictures.
//
//   trimora-bench-deflate [MIB]   (default 200)
//
// Prints time, throughput and output size of each, and checks that the
// parallel output inflates to the input.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zlib/DeflateWorkers.h"
#include "io/InputStream.h"
#include "zlib/ParallelDeflate.h"
#include "zlib/ZlibStreams.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t MIB = size_t{1} << 20;

// Serves the data from memory, so no disk time enters the measurements. It keeps a reference, so
// the data must outlive it; at the end read returns 0 and readByte returns -1.
class MemoryInput : public trimora::InputStream {
public:
    explicit MemoryInput(const Bytes& data) : data(data) {}
    uint32_t read(uint8_t* buffer, uint32_t count) override {
        const size_t n = std::min<size_t>(count, data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        return static_cast<uint32_t>(n);
    }
    int readByte() override { return position < data.size() ? data[position++] : -1; }
    int32_t tell() override { return static_cast<int32_t>(position); }

private:
    const Bytes& data;
    size_t position = 0;
};

// Counts what it receives; with `check`, also inflates it and compares.
class CountingSink : public trimora::OutputStream {
public:
    explicit CountingSink(const Bytes* check = nullptr) : original(check) {
        if (original) {
            inflateInit(&stream);
        }
    }
    ~CountingSink() override {
        if (original) {
            inflateEnd(&stream);
        }
    }
    void writeByte(int value) override {
        const uint8_t byte = static_cast<uint8_t>(value);
        write(&byte, 1);
    }
    // Counts every byte, then inflates into the scratch buffer and compares piece by piece, so the
    // inflated data is never held whole. The zlib state carries over between calls, so the
    // compressed stream may arrive cut at any point. After an error or the end of the stream,
    // later calls only count.
    void write(const uint8_t* buffer, uint32_t count) override {
        bytes += count;
        if (!original || status != Z_OK) {
            return;
        }
        stream.next_in = const_cast<Bytef*>(buffer);
        stream.avail_in = count;
        while (stream.avail_in > 0 && status == Z_OK) {
            stream.next_out = scratch;
            stream.avail_out = sizeof scratch;
            status = inflate(&stream, Z_NO_FLUSH);
            const size_t produced = sizeof scratch - stream.avail_out;
            // The size is compared first, so memcmp never reads past the end of the original. A
            // mismatch sets an error status that stops this loop and makes verified() false for
            // good.
            if (inflated + produced > original->size() ||
                std::memcmp(scratch, original->data() + inflated, produced) != 0) {
                status = Z_DATA_ERROR;
            }
            inflated += produced;
        }
    }
    // Z_STREAM_END means that zlib also found the Adler-32 checksum right; the length test catches
    // output that matches but stops short. Without `check` the status stays Z_OK, so the null
    // pointer is not touched.
    bool verified() const { return status == Z_STREAM_END && inflated == original->size(); }

    uint64_t bytes = 0;

private:
    const Bytes* original;
    z_stream stream{};
    int status = Z_OK;
    size_t inflated = 0;
    uint8_t scratch[1 << 16];
};

// Pictures: bytes without pattern. Text: words from a small vocabulary.
Bytes mixedData(size_t size, size_t& textBytes) {
    static const char* const WORDS[] = {"slide ", "shape ", "title ", "the ", "quarterly ", "results ",
                                        "revenue ", "of ", "and ", "growth ", "market ", "team "};
    Bytes data(size);
    // A fixed start value gives the same data on every run, so results can be compared. It must
    // not be zero: shifts and xors would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    textBytes = 0;
    for (size_t at = 0; at < size; at += MIB) {
        const size_t end = std::min(size, at + MIB);
        // Blocks 3, 11, 19 and so on are text: 200 MiB holds 25 MiB of it, and an input below 4
        // MiB has none.
        if ((at / MIB) % 8 == 3) {  // one mebibyte in eight is text
            for (size_t i = at; i < end;) {
                const char* word = WORDS[next() % (sizeof WORDS / sizeof *WORDS)];
                // The last word is cut off at the end of the block.
                for (; *word && i < end; ++word) {
                    data[i++] = static_cast<uint8_t>(*word);
                }
            }
            textBytes += end - at;
        } else {
            for (size_t i = at; i < end; i += 8) {
                const uint64_t value = next();
                std::memcpy(data.data() + i, &value, std::min<size_t>(8, end - i));
            }
        }
    }
    return data;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of all threads so far: on a busy machine a steadier measure
// of the work than the wall clock.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The highest resident size of the process so far, in KiB on Linux. It never falls, so only growth
// between two calls tells something.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Throughput is in millions of bytes, sizes are in MiB: 200 MiB in 4 s prints as 52.4 MB/s.
void report(const char* name, double seconds, double cpu, uint64_t input, uint64_t output) {
    std::printf("%-28s %7.2f s %7.1f MB/s  (processor %6.2f s)  output %8.2f MiB (%.2f %% of input)\n", name,
                seconds, input / seconds / 1e6, cpu, output / double(MIB), 100.0 * output / input);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and so leads to the usage message.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (mib == 0) {
        std::fprintf(stderr, "usage: trimora-bench-deflate [MIB]\n");
        return 2;
    }
    size_t textBytes = 0;
    const Bytes data = mixedData(mib * MIB, textBytes);
    std::printf("input %.1f MiB: %.1f MiB random (pictures), %.1f MiB text\n", data.size() / double(MIB),
                (data.size() - textBytes) / double(MIB), textBytes / double(MIB));

    CountingSink serialSink;
    double cpuStart = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    {
        MemoryInput input(data);
        trimora::ZlibOutputStream zlib(serialSink, Z_DEFAULT_COMPRESSION);
        trimora::copyStream(input, zlib);
        // Called inside the timed block, so the work of ending the stream counts towards the
        // serial time.
        zlib.finish();
    }
    const double serialSeconds = secondsSince(start);
    report("zlib default level, 1 thread", serialSeconds, cpuSeconds() - cpuStart, data.size(), serialSink.bytes);

    // Read after the serial run, so it already contains the input and whatever zlib needed. The
    // difference printed later is only what the parallel run adds above that peak; it is 0 if the
    // run stays below.
    const long peakBefore = peakKiB();
    CountingSink parallelSink;
    cpuStart = cpuSeconds();
    start = std::chrono::steady_clock::now();
    {
        MemoryInput input(data);
        trimora::deflateParallel(input, parallelSink);
    }
    const double parallelSeconds = secondsSince(start);
    char name[64];
    std::snprintf(name, sizeof name, "parallel, %u threads", trimora::defaultDeflateThreads());
    report(name, parallelSeconds, cpuSeconds() - cpuStart, data.size(), parallelSink.bytes);

    std::printf("speed-up %.1fx, size %+.3f %% against zlib, extra peak memory %.1f MiB\n",
                serialSeconds / parallelSeconds,
                100.0 * (double(parallelSink.bytes) - double(serialSink.bytes)) / double(serialSink.bytes),
                (peakKiB() - peakBefore) / 1024.0);

    // Compresses once more just for the check, so that inflating and comparing do not distort the
    // times above. What is verified is this run's output, not that of the timed one.
    CountingSink checking(&data);
    {
        MemoryInput input(data);
        trimora::deflateParallel(input, checking);
    }
    std::printf("parallel output %s\n", checking.verified() ? "inflates to the input (Adler-32 checked)"
                                                            : "DOES NOT INFLATE TO THE INPUT");
    // The exit status depends on the check alone, so a script can rely on it whatever the speeds
    // were.
    return checking.verified() ? 0 : 1;
}
