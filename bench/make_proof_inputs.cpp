// Writes the inputs of bench/proof-bounds.sh into a folder:
//   names-8000.ppt, names-8000-repaired.ppt  a deck with 8,000 root streams
//                                            (near the most the repair reads)
//                                            and its repair
//   names-20000.ppt                          the same with 20,000 streams
//   bomb-2g.ppt                              a 2 MB deck whose embedded storage
//                                            holds 2 GiB of zeros, deflated
#include <zlib.h>

#include <cstdio>
#include <exception>
#include <string>

#include "repair/FixFile.h"
#include "support/PptBuilder.h"

namespace {

using trimora::test::Bytes;

// A small deck with `count` extra streams of one byte each, named n00000, n00001 and so on. The
// byte is the low part of the index, so stream 300 holds 44.
trimora::test::PptFile withNames(int count) {
    trimora::test::DeckContents contents;
    contents.flattened = 1;
    contents.plain = 1;
    trimora::test::PptFile file = trimora::test::deck(contents);
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%05d", i);  // all of one length
        file.streams.emplace_back(name, Bytes{static_cast<uint8_t>(i)});
    }
    return file;
}

// 2 GiB of zeros through deflate, piece by piece: about 2 MB.
Bytes deflatedZeros(uint64_t size) {
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) {
        throw std::runtime_error("deflateInit failed");
    }
    // One mebibyte of zeros is fed again and again, so the full size is never in memory; 2 GiB
    // takes 2048 rounds.
    const Bytes zeros(1 << 20, 0);
    Bytes out;
    Bytes piece(1 << 16);
    // New input is supplied only when the last piece is used up, and the loop goes on until
    // deflate has taken all of it. Each round appends just the filled part of `piece`.
    for (uint64_t done = 0; done < size || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            z.next_in = const_cast<uint8_t*>(zeros.data());
            z.avail_in = static_cast<uInt>(std::min<uint64_t>(zeros.size(), size - done));
            done += z.avail_in;
        }
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        deflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), piece.begin(), piece.end() - z.avail_out);
    }
    int status = Z_OK;
    // deflate still holds data after the last input. Z_FINISH has to be repeated with fresh output
    // space until it reports the end of the stream.
    while (status != Z_STREAM_END) {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        status = deflate(&z, Z_FINISH);
        out.insert(out.end(), piece.begin(), piece.end() - z.avail_out);
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trimora-make-proof-inputs FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    try {
        withNames(8000).write(folder + "/names-8000.ppt");
        trimora::FixFile fixer;
        std::string message;
        // The repair reads the deck written just before, so the order matters. Any result but 0
        // stops the program, and the later inputs are not written.
        if (fixer.fix(folder + "/names-8000.ppt", folder + "/names-8000-repaired.ppt", message) != 0) {
            throw std::runtime_error("the repair of names-8000.ppt failed: " + message);
        }
        withNames(20000).write(folder + "/names-20000.ppt");

        // 2 GiB is 2,147,483,648: too large for a signed 32-bit integer, hence the 64-bit literal,
        // but within the unsigned 32-bit field below.
        const uint64_t size = uint64_t{2} << 30;
        Bytes body;
        // The body starts with the inflated size in 4 bytes, little-endian (00 00 00 80), followed
        // by the zlib data.
        trimora::test::appendLE32(body, static_cast<uint32_t>(size));
        const Bytes compressed = deflatedZeros(size);
        body.insert(body.end(), compressed.begin(), compressed.end());
        trimora::test::DeckContents contents;
        contents.flattened = 1;
        contents.rawStorages = {trimora::test::Rec::atom(0x1011, body, 0, 1)};
        trimora::test::deck(contents).write(folder + "/bomb-2g.ppt");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trimora-make-proof-inputs: %s\n", e.what());
        return 1;
    }
    return 0;
}
