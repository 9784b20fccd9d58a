/*
 * Turns a compound file's tree into text by two routes that can be compared: dumpTree formats a
 * tree already in memory, and olefileTree runs a Python script on the file. Both must agree on
 * layout, separators and sorting, so a change to the line format here needs the same change in the
 * script.
 */
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/CompoundWriter.h"

namespace trimora::test {

// Class id as olefile prints it: empty when all zero.
inline std::string formatClassId(const ClassId& id) {
    if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
        return {};
    }
    char text[40];
    // The first three groups are stored low byte first and are reversed here; the rest keeps its
    // order. Bytes 1 to 16 print as 04030201-0605-0807-090A-0B0C0D0E0F10.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[3], id[2],
                  id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return text;
}

inline void dumpEntry(const CompoundEntry& entry, const std::string& path, std::vector<std::string>& lines) {
    if (entry.isStorage) {
        // The root's path is empty, which prints as "/" but lets its children become "/Name"
        // without a doubled slash.
        lines.push_back((path.empty() ? "/" : path) + "\tstorage\t" + formatClassId(entry.classId) + "\t0\t0");
        for (const CompoundEntry& child : entry.children) {
            dumpEntry(child, path + "/" + child.name, lines);
        }
    } else {
        char crc[16];
        const uLong value = crc32(0, entry.data.data(), static_cast<uInt>(entry.data.size()));
        std::snprintf(crc, sizeof crc, "%08lx", value);
        lines.push_back(path + "\tstream\t\t" + std::to_string(entry.data.size()) + "\t" + crc);
    }
}

// The tree in the independent reader's format: sorted lines of path, kind,
// class id, size and CRC-32.
inline std::string dumpTree(const CompoundEntry& root) {
    std::vector<std::string> lines;
    dumpEntry(root, "", lines);
    // Makes the text independent of the order in which children are stored.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
        // and reopens: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The tree as python3-olefile reads it; nothing when olefile is missing.
inline std::optional<std::string> olefileTree(const std::string& path) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "olefile_tree.py";
    if (!std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists(script)) {
        return std::nullopt;
    }
    const std::string command = "/usr/bin/python3 " + shellQuote(script.string()) + " " + shellQuote(path);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> chunk;
    size_t got = 0;
    // Output is drained before pclose, so the script is not left blocked on a full pipe.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        output.append(chunk.data(), got);
    }
    const int status = ::pclose(pipe);
    // Exit status 3 counts as olefile being unavailable, so the caller skips its check.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Returned as text rather than as nothing, so a reader that fails makes the comparison
        // fail instead of being skipped.
        return "olefile failed with status " + std::to_string(status) + ": " + output;
    }
    // dumpTree puts no newline after its last line.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace trimora::test
