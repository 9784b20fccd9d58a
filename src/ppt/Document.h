#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

    // Reports the bytes read and written as work (and lets it stop the work).
    void setProgress(Progress* sink) { progress = sink; }

    // False when the first persist object is not a DocumentContainer.
    bool load(uint32_t offsetToCurrentEdit);
    std::vector<Record*> getRecords();
    PersistDirectory& getPersistDirectory();
    uint32_t getUserEditOffset();
    void save(OLEStorage& output);
    uint64_t getStreamSize() { return getOLEStream().getSize(); }

    size_t getShapeTableCount() const { return shapeTables.size(); }
    ShapeProperties& getShapeTable(size_t index) { return *shapeTables.at(index).table; }
    // Where the table's drawing is: "1", "2", ... for a slide, "master",
    // "notes" or "handout"; empty when the document does not say.
    std::string getShapeTablePlace(size_t index);

private:
    struct ShapeTable {
        std::unique_ptr<ShapeProperties> table;
        uint32_t persistId = 0;  // of the persist object holding the drawing
    };

    bool checkDocumentContainer();
    void checkPersistObjects();
    void readRecords();
    void readPersistObject(PersistEntry& entry);
    void collectShapeProperties();
    void collectSlideNumbers();
    uint64_t writePersistObjects(OutputStream& out);

    uint32_t userEditOffset = 0;
    uint32_t persistDirectoryOffset = 0;
    std::optional<PersistDirectory> persistDirectory;
    std::vector<std::unique_ptr<Record>> records;
    std::vector<ShapeTable> shapeTables;
    std::optional<std::vector<uint32_t>> slidePersistIds;  // in slide order, read on demand
    std::vector<uint32_t> masterPersistIds;
    std::optional<UserEdit> userEdit;
    Progress* progress = nullptr;
};

}  // namespace trimora
