#pragma once

#include <memory>
#include <string>

#include "storage/OLEStorage.h"

namespace trimora {

// An input compound file opened for reading and the output compound file a
// repaired copy is written to.
class CompoundFile {
public:
    CompoundFile(const std::string& inputPath, const std::string& outputPath);
    // The input read through `input`, an open descriptor of the file
    // inputPath named (see OLEStorage::open).
    CompoundFile(FileDescriptor input, const std::string& inputPath, const std::string& outputPath);
    // The input held by `bytes` rather than a file; `name` stands for its path.
    CompoundFile(std::shared_ptr<RandomAccessSource> bytes, const std::string& name, const std::string& outputPath);
    virtual ~CompoundFile() = default;
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    int32_t createOutput() { return storage.create(outputPath); }
    // For a writer that decides where the output goes only once it writes.
    void setOutputPath(const std::string& path) { outputPath = path; }
    OLEStorage& getStorage() { return storage; }
    const std::string& getInputPath() const { return inputPath; }
    const std::string& getOutputPath() const { return outputPath; }

protected:
    OLEStorage storage;
    std::string inputPath;
    std::string outputPath;
};

}  // namespace trimora
