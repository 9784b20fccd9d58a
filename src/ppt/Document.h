#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ppt/PersistDirectory.h"
#include "ppt/Record.h"
#include "ppt/Stream.h"

namespace trimora {

class Progress;
class ShapeProperties;

constexpr uint16_t DOCUMENT_CONTAINER = 0x03E8;

// The "PowerPoint Document" stream: the records of every live persist object
// as one flat list (each container followed by its descendants), the shape
// tables, and the writer of the compacted stream.
class Document : public Stream {
public:
    explicit Document(OLEStorage& storage);
    ~Document() override;

    // False when the first persist object is not a DocumentContainer.
    bool load(uint32_t offsetToCurrentEdit);
    std::vector<Record*> getRecords();
    PersistDirectory& getPersistDirectory();
    bool fixShapeProperties(Progress& progress);
    uint32_t getUserEditOffset();
    void save(OLEStorage& output);

    size_t getShapeTableCount() const { return shapeTables.size(); }

private:
    bool checkDocumentContainer();
    std::unique_ptr<Record> readRecordAt(PersistEntry& entry, size_t index);
    void readRecords();
    void checkContainers();
    size_t checkContainer(size_t position);
    void collectShapeProperties();
    uint64_t writePersistObjects();

    uint32_t userEditOffset = 0;
    uint32_t persistDirectoryOffset = 0;
    std::optional<PersistDirectory> persistDirectory;
    std::vector<std::unique_ptr<Record>> records;
    std::vector<std::unique_ptr<ShapeProperties>> shapeTables;
    std::optional<UserEdit> userEdit;
};

}  // namespace trimora
