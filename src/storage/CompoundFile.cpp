/*
 * Opens the input during construction, from a path, an open descriptor or a byte source, so a
 * finished object is ready for reading. The output path is only stored; createOutput uses it
 * later.
 */
#include "storage/CompoundFile.h"

namespace trimora {

CompoundFile::CompoundFile(const std::string& inputPath, const std::string& outputPath)
    : inputPath(inputPath), outputPath(outputPath) {
    storage.open(this->inputPath);
}

CompoundFile::CompoundFile(FileDescriptor input, const std::string& inputPath, const std::string& outputPath)
    : inputPath(inputPath), outputPath(outputPath) {
    storage.open(std::move(input), this->inputPath);
}

CompoundFile::CompoundFile(std::shared_ptr<RandomAccessSource> bytes, const std::string& name,
                           const std::string& outputPath)
    : inputPath(name), outputPath(outputPath) {
    storage.open(std::move(bytes), this->inputPath);
}

}  // namespace trimora
