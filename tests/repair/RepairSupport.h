/*
 * Lets the repair tests get code and message from a single call, and take the embedded compound
 * files back out of a written deck.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "ppt/Record.h"
#include "repair/FixFile.h"
#include "support/TestFiles.h"

namespace trimora::test {

struct Outcome {
    int code;
    std::string message;
};

inline Outcome runFix(const std::string& input, const std::string& output) {
    FixFile fixer;
    // Starts non-empty, so a repair that leaves the message unset fails the comparison.
    std::string message = "left over from before";
    int code = fixer.fix(input, output, message);
    return {code, message};
}

// The storage records of a written deck, in persist-id order.
inline std::vector<ParsedRecord> storageRecords(const ReadBack& deck) {
    std::vector<ParsedRecord> result;
    for (const auto& [id, record] : deck.objects) {
        if (record.type == 0x1011) result.push_back(record);
    }
    return result;
}

// The compound file inside a storage record, written to `path`.
inline void unpackStorage(const ParsedRecord& record, const std::string& path) {
    // Instance 1 marks a four-byte little-endian size followed by zlib data, so the body needs at
    // least four bytes: verInst 0x10 is inflated, 0x00 is written as stored.
    if ((record.verInst >> 4) == 1) {
        Bytes packed(record.body.begin() + 4, record.body.end());
        Bytes file = zlibDecompress(packed);
        EXPECT_EQ(file.size(), readLE32(record.body.data())) << "size prefix";
        writeFileBytes(path, file);
    } else {
        writeFileBytes(path, record.body);
    }
}

}  // namespace trimora::test
