#include "storage/CompoundFile.h"

namespace trimora {

CompoundFile::CompoundFile(const std::string& inputPath, const std::string& outputPath)
    : inputPath(inputPath), outputPath(outputPath) {
    storage.open(this->inputPath);
}

}  // namespace trimora
