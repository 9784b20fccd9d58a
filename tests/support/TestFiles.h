#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/InputStream.h"
#include "ppt/Progress.h"
#include "storage/OLEStorage.h"
#include "support/PptBuilder.h"

namespace trimora::test {

// A private folder that is also the temporary folder ($TMPDIR) while it lives,
// so tests can check that no temporary file is left behind.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Temporary files in the folder: names that begin with "trm", and
    // unnamed files this process holds open.
    std::vector<std::string> temporaryFiles() const;

private:
    std::string dir;
    std::string savedTmpdir;
    bool hadTmpdir = false;
};

// A compound file holding one stream, opened for reading.
class StoredStream {
public:
    StoredStream(const ScratchDir& scratch, const Bytes& data, const std::string& name = "PowerPoint Document");
    OLEStorage storage;
    OLEStream stream;
};

// Counts the shapes a repair reports.
class CountingProgress : public Progress {
public:
    void objectFixed() override { ++count; }
    int count = 0;
};

class MemoryOutputStream : public OutputStream {
public:
    void writeByte(int value) override { data.push_back(static_cast<uint8_t>(value)); }
    void write(const uint8_t* buffer, uint32_t count) override { data.insert(data.end(), buffer, buffer + count); }
    Bytes data;
};

// The corpus of real files, or empty when the folder is absent.
std::string corpusDir();
std::vector<std::string> corpusFiles();

// Stream bytes of a written compound file (throws when absent).
Bytes streamOf(const std::string& compoundPath, const std::string& streamName);

// The persist objects of a written .ppt, by id, parsed from its newest edit.
struct ReadBack {
    Bytes currentUser;
    Bytes document;
    ParsedDocument parsed;
    std::map<uint32_t, ParsedRecord> objects;
    std::vector<uint32_t> allShapeFlags() const;
};
ReadBack readBack(const std::string& pptPath);

// Runs python3-olefile on a file; true when it lists "Current User" and
// "PowerPoint Document" as streams. Skips (returns nullopt) when olefile is missing.
std::optional<bool> olefileAccepts(const std::string& pptPath);

}  // namespace trimora::test
